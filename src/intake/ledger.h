// What the agent keeps on disk so that a receipt is fiscalised once: a record of each
// submission, written before the request leaves; the terminal's answer, saved the moment
// it arrives; and the invoice numbers of each terminal that the agent has seen, which bound
// the search of the terminal's journal when an outcome is unknown and say which file holds
// which invoice.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/expected.h"
#include "json/value.h"

namespace kvx::ledger {

/// Side files beside an INP file in the processing directory. Their names never end in
/// ".inp", so no listing takes them for receipts.
inline constexpr std::string_view kRecordSuffix = ".submission.json";
inline constexpr std::string_view kAnswerSuffix = ".answer.json";

/// The key under which the agent keeps a terminal's numbers: its security element's UID
/// when the terminal names it ("uid:<UID>"), else the terminal ID (the business unit code),
/// which older versions used and which several terminals of a shop may share.
std::string identityKey(const std::string& terminalId, const std::string& uid);

/// A submission as it left (or was about to leave) for the terminal.
struct SubmissionRecord {
    /// 3 for records that carry every input of the verdict (the margin and the tick count at
    /// the send besides the terminal's identity and times); 2 for records without those two;
    /// 0 for records of older versions, which name the terminal by its ID alone.
    int version = 0;
    std::string terminalId;        // the terminal that was asked (business unit code)
    std::string terminalUid;       // its security element's UID; empty when it named none
    std::string lastKnownNumber;   // its highest invoice number known then; empty: none
    std::string lastKnownSignedAt; // that invoice's signing time (sdcDateTime); may be empty
    /// The terminal's clock at the send (ms since 1970), estimated from its status answer
    /// before the send; nothing when the terminal did not tell its time.
    std::optional<std::int64_t> terminalSentAtMs;
    std::int64_t timeoutSeconds = 0;  // the Timeout in force for the request (0: none)
    /// The LateSigningMargin in force at the send; nothing in records written before it was kept.
    std::optional<std::int64_t> marginSeconds;
    /// platform::bootTicksMs() at the send: what proves the time since, whatever the wall
    /// clocks do; nothing in records written before it was kept.
    std::optional<std::int64_t> sentTicksMs;
    /// How often the terminal's counter was seen to restart before the send (NumberBook::
    /// countEpoch); 0 in records written before it was kept.
    std::int64_t countEpoch = 0;
    std::string inpDigest;         // contentDigest of the INP file sent; empty when not known
    std::string sentAt;            // local time, RFC 3339
    std::int64_t sentAtMs = 0;     // the same as milliseconds since 1970 (orders the records)
    json::Value request;           // the body exactly as sent, as a JSON value

    /// The key of the terminal's numbers (see identityKey).
    std::string identity() const { return identityKey(terminalId, terminalUid); }
};

/// A short fingerprint of a file's bytes (64-bit FNV-1a, as 16 hex digits): tells a receipt
/// that comes back from one that only reuses its name. Not a protection against forgery.
std::string contentDigest(std::string_view bytes);

/// Writes the record beside `inpPath`, replacing an older one, synced to disk.
Expected<void> writeRecord(const std::string& inpPath, const SubmissionRecord& record);
/// The record beside `inpPath`: kind NotFound when there is none; another error when it
/// cannot be read (then nothing about the submission is known).
Expected<SubmissionRecord> readRecord(const std::string& inpPath);
/// Saves the terminal's answer (its body as received) beside `inpPath`, synced to disk.
Expected<void> saveAnswer(const std::string& inpPath, std::string_view body);
/// The saved answer: kind NotFound when there is none.
Expected<std::string> readAnswer(const std::string& inpPath);
/// Removes the record and the saved answer (after the filing is complete).
void removeSideRecords(const std::string& inpPath);
/// True when a record or a saved answer exists beside `inpPath`.
bool hasSideRecords(const std::string& inpPath);
/// The INP path a side file belongs to, or nothing when `path` is no side file.
std::optional<std::string> ownerOf(const std::string& path);

/// An invoice number split at its trailing counter: "ABCD-ABCD-40" is {"ABCD-ABCD-", 40}.
/// Nothing when the number does not end in "-" and digits.
struct NumberParts {
    std::string prefix;
    std::uint64_t counter = 0;
};
std::optional<NumberParts> splitCounter(std::string_view number);
/// The numbering an invoice number belongs to: its prefix, or the whole number when it
/// carries no counter.
std::string numberingOf(std::string_view number);

/// True when every value the agent sent (`sent`, an invoice object) is in `journal` with
/// the same value: numbers compared as numbers, members the agent did not send ignored,
/// a null sent matching a missing member, arrays element by element.
bool sameInvoice(const json::Value& sent, const json::Value& journal);

/// The submission that holds an invoice: the file's name in the processing directory and
/// the send time of its record. A claim written by an older version names no file.
struct Owner {
    std::string file;
    std::int64_t sentAtMs = 0;
    bool known() const { return !file.empty(); }
    bool operator==(const Owner&) const = default;
};

/// A terminal's highest invoice number that the agent knows, with its signing time.
struct KnownNumber {
    std::string number;
    std::string signedAt;  // sdcDateTime; empty when not known
};

/// The invoice numbers the agent knows: the highest one per terminal, the recent ones that
/// files hold (a journal invoice is claimed by one submission at most, and the claim names
/// it), and the terminals on which other tills sign too. Kept in a small file of one line
/// per claim, each appended and synced (a line cut short by a crash is passed over),
/// rewritten shorter now and then; lines of older versions ([terminal ID, number]) still
/// load, as claims whose owner is unknown. Safe to call from any thread.
class NumberBook {
public:
    /// Numbers held for claims; far more than one journal search looks at.
    static constexpr std::size_t kRecent = 2000;

    /// Reads the file; a missing file is an empty book, an unreadable one too, with the
    /// reason returned so that the caller can log it.
    Expected<void> load(const std::string& path);
    /// The highest number known for the terminal (by identity key), or an empty one.
    KnownNumber lastKnown(const std::string& identity) const;
    /// Who holds the invoice of that number: nothing when no submission does (an Owner without
    /// a file for a claim of an older version). With `signedAt`, a claim of that number signed
    /// at another time is another invoice (the counter restarted since) and holds nothing.
    std::optional<Owner> claimOf(const std::string& number, const std::string& signedAt = {}) const;
    /// True when a submission already holds the number.
    bool claimed(const std::string& number) const { return claimOf(number).has_value(); }
    /// Records in memory that `owner` holds the number and raises the terminal's highest
    /// number; `persist` writes it down.
    void note(const std::string& identity, const std::string& number, const std::string& signedAt,
              const Owner& owner);
    /// Writes a noted claim to the file (synced). Fails only when it cannot be written.
    Expected<void> persist(const std::string& identity, const std::string& number, const std::string& signedAt,
                           const Owner& owner);
    /// Records and writes down that `owner` holds the number, without raising the last known
    /// number: for a saved answer found at a start, which may be of a count that restarted
    /// since (searching from a lower number than known is always safe).
    Expected<void> hold(const std::string& identity, const std::string& number, const std::string& signedAt,
                        const Owner& owner);
    /// note and persist.
    Expected<void> claim(const std::string& identity, const std::string& number, const std::string& signedAt,
                         const Owner& owner);
    /// Notes the claim in memory unless another submission holds the number already
    /// (checked and recorded at once); false when it is held by another owner.
    bool tryNote(const std::string& identity, const std::string& number, const std::string& signedAt,
                 const Owner& owner);
    /// The terminal's counter restarted: `number` was signed for a request sent when a higher
    /// or equal counter of its numbering was known. It becomes the last known number (the
    /// journal is searched from the new count on) and the terminal's count epoch goes up, in
    /// memory and in the file.
    Expected<void> restarted(const std::string& identity, const std::string& number, const std::string& signedAt);
    /// How often the terminal's counter was seen to restart: a submission sent under a lower
    /// epoch searched numbers that belong to other invoices now.
    std::int64_t countEpoch(const std::string& identity) const;
    /// How many claimed numbers of the numbering lie strictly between the two counters.
    std::uint64_t claimedBetween(const std::string& prefix, std::uint64_t after, std::uint64_t before) const;
    /// True once the agent has seen invoices of other tills on the terminal.
    bool shared(const std::string& identity) const;
    /// Records (and writes down) that other tills sign on the terminal.
    Expected<void> markShared(const std::string& identity);

private:
    struct Claim {
        std::string identity;
        std::string number;
        std::string signedAt;
        Owner owner;
        bool held = false;  // a claim that does not raise the last known number (hold)
    };
    void recordLocked(const Claim& c);
    Expected<void> appendLocked(const std::string& line);
    static std::string claimLine(const Claim& c);
    static std::string sharedLine(const std::string& identity);
    static std::string restartLine(const std::string& identity, const std::string& number, const std::string& signedAt,
                                   std::int64_t epoch);

    mutable std::mutex mu_;
    std::string path_;
    std::size_t lines_ = 0;  // lines in the file, for the rewrite
    std::map<std::string, KnownNumber> last_;
    std::deque<Claim> recent_;  // oldest first
    struct Holder {
        Owner owner;
        std::string signedAt;  // of the invoice claimed; empty when not known
    };
    std::unordered_map<std::string, Holder> owners_;  // number -> owner, for the claims in recent_
    std::set<std::string> shared_;
    std::map<std::string, std::int64_t> epochs_;  // restarts of each terminal's count
};

}  // namespace kvx::ledger
