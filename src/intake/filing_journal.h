// The filing journal: one synced line per receipt filed into the archive or the error
// directory, kept in filings.jsonl beside config.ini. It says what happened to each file
// and whether the terminal certainly did not sign it, so that operator commands can put
// failed receipts back into the inbox safely and audit the archive later.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "json/value.h"
#include "platform/clock.h"

namespace kvx::filings {

/// The journal's file name, in the folder of config.ini (beside invoice-numbers.jsonl).
inline constexpr std::string_view kJournalName = "filings.jsonl";

/// The journal's path for the folder of config.ini.
std::string journalPath(const std::string& baseDir);

enum class Outcome { Archived, Error };

/// Why a receipt was filed where it was.
enum class Cause {
    Signed,        // "signed": the terminal signed it
    NotReady,      // "not-ready": the terminal was not ready, nothing was sent
    FileNotReady,  // "file-not-ready": its writer never finished it, nothing was sent
    NeverSent,     // "never-sent": the request never left (connection refused, ...)
    PinRefused,    // "pin-refused": the PIN unlock failed, nothing signed
    NotSigned,     // "not-signed": sent, and the terminal's journal shows it was not signed
    Refused,       // "refused": a 4xx refusal of the invoice; it would be refused again
    ServerError,   // "server-error": a 5xx answer after the retries
    ParseError,    // "parse-error": the INP file could not be translated
    RefundLookupFailed,  // "refund-lookup-failed": a refund whose referent the terminal did not give
    NotAReceipt,   // "not-a-receipt": a link, a directory, too large, a name too long
    Unknown,       // "unknown": anything else, or a text this version does not know
};

std::string_view outcomeText(Outcome o);
std::string_view causeText(Cause c);
/// The cause named by its text; Unknown for a text this version does not know.
Cause causeFromText(std::string_view text);

/// One filing.
struct FilingEntry {
    std::string at;            // local RFC 3339 time of the filing, with ms and offset
    std::int64_t atMs = 0;     // the same as milliseconds since 1970
    std::string name;          // the INP file's name as filed
    std::string dir;           // full path of the dated folder it was filed into
    Outcome outcome = Outcome::Error;
    Cause cause = Cause::Unknown;
    bool certainlyUnsigned = false;  // "unsigned": the terminal certainly did not sign it
    std::string reason;        // the reason written into the .error.txt; empty when archived
    std::string invoice;       // the invoice number, or empty
    std::string sdcDateTime;   // its signing time, or empty
    std::string terminal;      // the terminal's key in the number book (uid:<UID> or its ID)
    std::string terminalId;
    std::string sentAt;        // RFC 3339 send time of the last submission, or empty
    // The terminal's highest invoice number the agent knew at that send: an invoice of this
    // receipt can only come after it. Empty when none was known, and in lines of versions
    // that did not write it.
    std::string lastKnownNumber;
    std::optional<json::Value> request;  // the body as sent; nothing when nothing was sent

    /// Sets `at` and `atMs` from a point in time.
    void stamp(TimePoint t);
};

/// The entry as one line of JSON (no line break), members in the order above.
std::string lineOf(const FilingEntry& entry);
/// Reads one line. Fails for text that is no JSON object or lacks "name" or "outcome".
Expected<FilingEntry> parseLine(std::string_view line);

/// How long a set-aside journal is kept at least, by the time in its name, whatever
/// Rotation::maxBackups says: requeue and reconcile need a receipt's own line for as long as
/// anyone may look at the receipt.
inline constexpr int kKeepSetAsideDays = 400;

/// When the journal is set aside and a new one started.
struct Rotation {
    /// The size in bytes past which the file is set aside before the next append; 0 or less
    /// never.
    std::int64_t maxBytes = 0;
    /// How many set-aside files to keep at least, the newest; older ones go once they are
    /// kKeepSetAsideDays old.
    int maxBackups = 0;
    /// The time put into the set-aside file's name.
    std::function<TimePoint()> clock;  // empty: the system clock
};

/// The name a full journal is set aside under: "filings-20261215-102030-123.jsonl" (local
/// time, milliseconds); "~2", "~3", ... before ".jsonl" when that name is taken. A rotation
/// never takes a name that sorts before one already set aside (after the clock went back it
/// takes the newest one's time with the next "~n"), so the names keep the order written.
std::string rotatedName(TimePoint t);
/// True for names that rotatedName gives (with or without "~n").
bool isRotatedName(std::string_view name);

/// Appends the entry as one line and waits until it is on disk. When the file is over
/// maxBytes before the append, it is first renamed to a free rotatedName in its folder and
/// the set-aside files beyond the newest maxBackups that are over kKeepSetAsideDays old are
/// removed; a failed rename leaves the file as it is and the line goes there. Safe to call
/// from many threads of one process.
Expected<void> appendFiling(const std::string& journalPath, const FilingEntry& entry, const Rotation& rotation = {});

/// A line that could not be read.
struct BadLine {
    std::string file;
    std::size_t line = 0;  // 1-based
    std::string error;
};

/// What a read of the journal came across besides its entries.
struct ReadReport {
    std::size_t entries = 0;
    std::vector<BadLine> bad;     // unreadable lines, reported and passed over
    std::size_t cutLines = 0;     // lines cut short by a crash, passed over silently
};

/// Reads every entry of the journal in `dir` (the folder of config.ini): the set-aside
/// files in the order they were set aside, then the current file, each line in order (the
/// order written, whatever times the lines carry). `visit` returns false to
/// stop. A line cut short by a crash (the file's last line without its line break, or such
/// a line that a later append ran on into) is passed over; other unreadable lines are
/// reported, never fatal. A missing journal has no entries. Fails only when a file that is
/// listed cannot be read.
Expected<ReadReport> forEachFiling(const std::string& dir, const std::function<bool(const FilingEntry&)>& visit);

}  // namespace kvx::filings
