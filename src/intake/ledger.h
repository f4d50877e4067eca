// What the agent keeps on disk so that a receipt is fiscalised once: a record of each
// submission, written before the request leaves; the terminal's answer, saved the moment
// it arrives; and the invoice numbers of the terminal that the agent has seen, which bound
// the search of the terminal's journal when an outcome is unknown.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>
#include <deque>

#include "common/expected.h"
#include "json/value.h"

namespace kvx::ledger {

/// Side files beside an INP file in the processing directory. Their names never end in
/// ".inp", so no listing takes them for receipts.
inline constexpr std::string_view kRecordSuffix = ".submission.json";
inline constexpr std::string_view kAnswerSuffix = ".answer.json";

/// A submission as it left (or was about to leave) for the terminal.
struct SubmissionRecord {
    std::string terminalId;        // the terminal that was asked
    std::string lastKnownNumber;   // its highest invoice number known then; empty: none
    std::string sentAt;            // local time, RFC 3339
    std::int64_t sentAtMs = 0;     // the same as milliseconds since 1970 (orders the records)
    json::Value request;           // the body exactly as sent, as a JSON value
};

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

/// True when every value the agent sent (`sent`, an invoice object) is in `journal` with
/// the same value: numbers compared as numbers, members the agent did not send ignored,
/// a null sent matching a missing member, arrays element by element.
bool sameInvoice(const json::Value& sent, const json::Value& journal);

/// The invoice numbers the agent knows: the highest one per terminal and the recent ones
/// that files already hold (a journal invoice is claimed by one file at most). Kept in a
/// small file of one line per claim, each appended and synced (a line cut short by a crash
/// is passed over), rewritten shorter now and then. Safe to call from any thread.
class NumberBook {
public:
    /// Numbers held for claims; far more than one journal search looks at.
    static constexpr std::size_t kRecent = 2000;

    /// Reads the file; a missing file is an empty book, an unreadable one too, with the
    /// reason returned so that the caller can log it.
    Expected<void> load(const std::string& path);
    /// The highest number known for the terminal, or empty.
    std::string lastKnown(const std::string& terminalId) const;
    /// True when a file already holds the number.
    bool claimed(const std::string& number) const;
    /// Records in memory that a file holds the number and raises the terminal's highest
    /// number; `persist` writes it down.
    void note(const std::string& terminalId, const std::string& number);
    /// Writes a noted claim to the file (synced). Fails only when it cannot be written.
    Expected<void> persist(const std::string& terminalId, const std::string& number);
    /// note and persist.
    Expected<void> claim(const std::string& terminalId, const std::string& number);
    /// Claims the number for a file unless one holds it already (checked and recorded at
    /// once); false when it was held. A failed write of the file is `saveError`.
    bool tryClaim(const std::string& terminalId, const std::string& number, std::optional<Error>& saveError);

private:
    void recordLocked(const std::string& terminalId, const std::string& number);
    Expected<void> appendLocked(const std::string& terminalId, const std::string& number);

    mutable std::mutex mu_;
    std::string path_;
    std::size_t lines_ = 0;  // lines in the file, for the rewrite
    std::map<std::string, std::string> last_;
    std::deque<std::pair<std::string, std::string>> recent_;  // terminal ID, number; oldest first
    std::unordered_set<std::string> recentSet_;
};

}  // namespace kvx::ledger
