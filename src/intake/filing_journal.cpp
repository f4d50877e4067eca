/*
 * Writes filing entries as JSON lines to a journal, sets the journal aside under a time-stamped
 * name once it has grown past a limit, and reads all of it back in written order. An append builds
 * its line, takes the process-wide mutex, rotates when the size calls for it, then appends to
 * whichever file now holds the path. Reading goes through the set-aside files from oldest to
 * newest and then the current one, and each line is parsed and handed to the visitor until that
 * returns false. Both directions depend on the same name pattern, cause texts and line opening, so
 * these must change together.
 */
#include "intake/filing_journal.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "common/textfmt.h"
#include "json/read.h"
#include "platform/fs.h"

namespace kvx::filings {

namespace {

// The texts are stored in the journal, so changing one makes lines already written read as
// Unknown. The array size must match the rows: a missing row would be filled with Signed and an
// empty text, and a line without a cause would then read as signed.
constexpr std::array<std::pair<Cause, std::string_view>, 12> kCauses{{
    {Cause::Signed, "signed"},
    {Cause::NotReady, "not-ready"},
    {Cause::FileNotReady, "file-not-ready"},
    {Cause::NeverSent, "never-sent"},
    {Cause::PinRefused, "pin-refused"},
    {Cause::NotSigned, "not-signed"},
    {Cause::Refused, "refused"},
    {Cause::ServerError, "server-error"},
    {Cause::ParseError, "parse-error"},
    {Cause::RefundLookupFailed, "refund-lookup-failed"},
    {Cause::NotAReceipt, "not-a-receipt"},
    {Cause::Unknown, "unknown"},
}};

// rotatedName and the pattern in rotatedFiles spell these two out again.
constexpr std::string_view kRotatedPrefix = "filings-";
constexpr std::string_view kRotatedSuffix = ".jsonl";
// Every line starts with this text; nothing inside a line can hold it unescaped, so a
// line that a crash cut short and a later append ran on into can be told apart.
constexpr std::string_view kLineStart = R"({"at":")";

// A member that is missing or no string gives an empty text, so one odd member does not cost the
// whole line.
std::string textMember(const json::Value& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool allDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The stamp and the "~n" number of a set-aside file's name, for ordering them.
std::pair<std::string, int> rotationOrder(std::string_view name) {
    // Needs a name that passed isRotatedName; the lengths subtracted here and the stoi below rely
    // on it. "filings-20261215-102030-123~2.jsonl" gives {"20261215-102030-123", 2}, and without
    // "~n" the number is 1.
    std::string_view core = name.substr(kRotatedPrefix.size(), name.size() - kRotatedPrefix.size() - kRotatedSuffix.size());
    int n = 1;
    if (auto tilde = core.find('~'); tilde != std::string_view::npos) {
        n = std::stoi(std::string(core.substr(tilde + 1)));
        core = core.substr(0, tilde);
    }
    return {std::string(core), n};
}

// Oldest first. The number is compared as a number, since as text "~10" would sort before "~2". A
// folder that cannot be listed gives no files.
std::vector<std::string> rotatedFiles(const std::string& dir) {
    std::vector<std::string> out;
    auto names = platform::listDir(dir.empty() ? "." : dir, "filings-*.jsonl");
    if (!names) return out;
    for (auto& n : *names)
        if (isRotatedName(n)) out.push_back(std::move(n));
    std::sort(out.begin(), out.end(),
              [](const std::string& a, const std::string& b) { return rotationOrder(a) < rotationOrder(b); });
    return out;
}

std::mutex& appendMutex() {
    static std::mutex mu;
    return mu;
}

// The time part of a set-aside name ("20261215-102030-123") of a point in time.
std::string stampOf(TimePoint t) {
    const std::string name = rotatedName(t);
    return name.substr(kRotatedPrefix.size(), name.size() - kRotatedPrefix.size() - kRotatedSuffix.size());
}

// Runs with appendMutex held. It reports nothing: if the journal cannot be moved it stays at
// `path`, and the caller appends there.
void rotate(const std::string& path, const Rotation& rotation) {
    const std::string dir = platform::dirName(path);
    const TimePoint t = rotation.clock ? rotation.clock() : std::chrono::system_clock::now();
    // Readers take the set-aside files in the order of their names: after the clock went
    // back, the next name follows the newest one instead of going before it.
    std::string stamp = stampOf(t);
    int first = 1;
    // With "20261215-102030-123~2" as the newest and a clock at 20261215-101500-000, the stamp
    // becomes the newest one's and the search starts at "~3". Equal stamps, from two rotations in
    // one millisecond, take the same way.
    if (auto before = rotatedFiles(dir); !before.empty()) {
        const auto [newest, n] = rotationOrder(before.back());
        if (newest >= stamp) {
            stamp = newest;
            first = n + 1;
        }
    }
    bool moved = false;
    // Only a taken name moves on to the next number. The limit keeps numbers within the four
    // digits isRotatedName accepts; a longer one would never be read again.
    for (int n = first; n < 10000 && !moved; ++n) {
        std::string name = std::string(kRotatedPrefix) + stamp;
        if (n > 1) name += fmt::format("~{}", n);
        name += kRotatedSuffix;
        auto r = platform::renameNoReplace(path, platform::joinPath(dir, name));
        if (r) moved = true;
        else if (r.error().kind() != ErrorKind::Exists) return;  // the line goes to the full file
    }
    if (!moved) return;
    // The log's MaxBackups alone never removes a receipt's line: only files past the
    // newest maxBackups that are also older than the days kept go.
    auto kept = rotatedFiles(dir);
    // A negative count would turn into a huge unsigned number in the cast, so it counts as 0.
    const std::size_t keep = static_cast<std::size_t>(std::max(rotation.maxBackups, 0));
    // Stamps have a fixed width with the largest unit first, so comparing them as text compares
    // their times.
    const std::string oldest = stampOf(t - std::chrono::hours(24) * kKeepSetAsideDays);
    // Written as a sum because kept.size() - keep would wrap when there are fewer files than that.
    // With 5 files and keep 2, the three oldest are looked at, and each goes only if its stamp is
    // also before `oldest`.
    for (std::size_t i = 0; i + keep < kept.size(); ++i)
        if (rotationOrder(kept[i]).first < oldest) (void)platform::removeFile(platform::joinPath(dir, kept[i]));
}

// Reads one file line by line; false when it could not be opened.
Expected<void> readFileLines(const std::string& path, const std::string& shownName, ReadReport& report,
                             const std::function<bool(const FilingEntry&)>& visit, bool& stopped) {
    auto opened = platform::openForViewing(path);
    if (!opened) return opened.error();
    std::FILE* f = *opened;
    std::string line;
    std::size_t lineNo = 0;
    std::array<char, 65536> buf;
    // Handles one whole line (`complete`: it ended in a line break).
    auto handle = [&](std::string_view text, bool complete) {
        // Empty lines are counted too, so a reported number matches the line in the file.
        ++lineNo;
        if (text.empty()) return true;
        auto entry = parseLine(text);
        if (!entry) {
            // A line cut short by a crash, and perhaps a later line appended onto it.
            const std::size_t start = text.rfind(kLineStart);
            // The last opening in the text begins the later entry, which is read on its own. An
            // opening at 0 is the text that just failed to parse, so it is not tried again. If the
            // tail fails as well, the line is counted as cut and also reported as bad.
            if (start != std::string_view::npos && start > 0) {
                ++report.cutLines;
                entry = parseLine(text.substr(start));
            } else if (!complete && text.substr(0, std::min(text.size(), kLineStart.size())) ==
                                        kLineStart.substr(0, std::min(text.size(), kLineStart.size()))) {
                // The comparison covers only as much as both have, so a last fragment as short as
                // {"a still counts as cut short.
                ++report.cutLines;
                return true;
            }
        }
        if (!entry) {
            report.bad.push_back({shownName, lineNo, entry.error().text()});
            return true;
        }
        ++report.entries;
        return visit(*entry);
    };
    bool go = true;
    while (go) {
        // Zero means the end of the file or an error; ferror tells them apart after the loop.
        const std::size_t n = std::fread(buf.data(), 1, buf.size(), f);
        if (n == 0) break;
        std::string_view chunk(buf.data(), n);
        while (go && !chunk.empty()) {
            const std::size_t nl = chunk.find('\n');
            if (nl == std::string_view::npos) {
                line.append(chunk);
                break;
            }
            // A line lying wholly within one chunk is parsed in place; `line` gathers only those
            // that cross a chunk border.
            if (line.empty()) {
                go = handle(chunk.substr(0, nl), true);
            } else {
                line.append(chunk.substr(0, nl));
                go = handle(line, true);
                line.clear();
            }
            chunk.remove_prefix(nl + 1);
        }
    }
    // Must be asked before fclose, after which the stream is no longer valid.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    // What is left has no line break, so it is handled as incomplete; it may still be a whole
    // entry, which then counts.
    if (go && !line.empty()) go = handle(line, false);
    stopped = !go;
    if (failed) return Error("read " + path + ": I/O error");
    return {};
}

}  // namespace

std::string journalPath(const std::string& baseDir) { return platform::joinPath(baseDir, kJournalName); }

std::string_view outcomeText(Outcome o) { return o == Outcome::Archived ? "archived" : "error"; }

std::string_view causeText(Cause c) {
    for (const auto& [cause, text] : kCauses)
        if (cause == c) return text;
    return "unknown";
}

Cause causeFromText(std::string_view text) {
    for (const auto& [cause, t] : kCauses)
        if (t == text) return cause;
    return Cause::Unknown;
}

// Both fields come from the same point in time, so they agree to the millisecond.
void FilingEntry::stamp(TimePoint t) {
    at = rfc3339Millis(platform::toLocal(t));
    atMs = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string lineOf(const FilingEntry& e) {
    json::Value j = json::Value::object();
    // The line has to open with this member, written without spaces, because the reader finds
    // entries by kLineStart.
    j["at"] = e.at;
    j["atMs"] = e.atMs;
    j["name"] = e.name;
    j["dir"] = e.dir;
    j["outcome"] = outcomeText(e.outcome);
    j["cause"] = causeText(e.cause);
    j["unsigned"] = e.certainlyUnsigned;
    j["reason"] = e.reason;
    j["invoice"] = e.invoice;
    j["sdcDateTime"] = e.sdcDateTime;
    j["terminal"] = e.terminal;
    j["terminalId"] = e.terminalId;
    j["sentAt"] = e.sentAt;
    j["lastKnownNumber"] = e.lastKnownNumber;
    if (e.request) j["request"] = *e.request;
    // Text that is no UTF-8 is written as U+FFFD, so the line is always valid JSON.
    return j.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

// Only the name and a known outcome are required. Other members keep their defaults when missing
// or of the wrong type, so older and shorter lines stay readable.
Expected<FilingEntry> parseLine(std::string_view line) {
    auto doc = json::parse(line);
    if (!doc) return doc.error();
    if (!doc->is_object()) return Error("not a JSON object");
    const json::Value& j = *doc;
    FilingEntry e;
    e.name = textMember(j, "name");
    const std::string outcome = textMember(j, "outcome");
    if (e.name.empty()) return Error("no file name");
    if (outcome == "archived") e.outcome = Outcome::Archived;
    else if (outcome == "error") e.outcome = Outcome::Error;
    else return Error("no outcome");
    e.at = textMember(j, "at");
    if (auto it = j.find("atMs"); it != j.end() && it->is_number_integer()) e.atMs = it->get<std::int64_t>();
    e.dir = textMember(j, "dir");
    e.cause = causeFromText(textMember(j, "cause"));
    // Stays false unless the line holds a real boolean, so a receipt is never taken for certainly
    // unsigned by default.
    if (auto it = j.find("unsigned"); it != j.end() && it->is_boolean()) e.certainlyUnsigned = it->get<bool>();
    e.reason = textMember(j, "reason");
    e.invoice = textMember(j, "invoice");
    e.sdcDateTime = textMember(j, "sdcDateTime");
    e.terminal = textMember(j, "terminal");
    e.terminalId = textMember(j, "terminalId");
    e.sentAt = textMember(j, "sentAt");
    e.lastKnownNumber = textMember(j, "lastKnownNumber");
    if (auto it = j.find("request"); it != j.end() && !it->is_null()) e.request = *it;
    return e;
}

std::string rotatedName(TimePoint t) {
    const LocalTime l = platform::toLocal(t);
    // Zero padding keeps each part at a fixed width, which the ordering and isRotatedName need.
    // Nanoseconds of 123456789 give "123".
    return fmt::format("filings-{:04}{:02}{:02}-{:02}{:02}{:02}-{:03}.jsonl", l.year, l.month, l.day, l.hour, l.minute,
                       l.second, l.nanos / 1000000);
}

bool isRotatedName(std::string_view name) {
    // 19 is the stamp's length: 8 digits, a dash, 6 digits, a dash, 3 digits. Checking this first
    // keeps the substr arithmetic below from wrapping.
    if (name.size() < kRotatedPrefix.size() + kRotatedSuffix.size() + 19) return false;
    if (name.substr(0, kRotatedPrefix.size()) != kRotatedPrefix) return false;
    if (name.substr(name.size() - kRotatedSuffix.size()) != kRotatedSuffix) return false;
    std::string_view core =
        name.substr(kRotatedPrefix.size(), name.size() - kRotatedPrefix.size() - kRotatedSuffix.size());
    if (auto tilde = core.find('~'); tilde != std::string_view::npos) {
        const std::string_view n = core.substr(tilde + 1);
        // Refuses "~", "~0", "~02" and "~10000", so the number always fits the int in
        // rotationOrder.
        if (!allDigits(n) || n.size() > 4 || n[0] == '0') return false;
        core = core.substr(0, tilde);
    }
    // Checks the shape only, not whether the digits make a real date.
    return core.size() == 19 && allDigits(core.substr(0, 8)) && core[8] == '-' && allDigits(core.substr(9, 6)) &&
           core[15] == '-' && allDigits(core.substr(16, 3));
}

Expected<void> appendFiling(const std::string& path, const FilingEntry& entry, const Rotation& rotation) {
    const std::string line = lineOf(entry) + "\n";
    std::lock_guard lk(appendMutex());
    // Checked under the lock, so two threads cannot both rotate for the same full file. The size
    // is the one before this line: with maxBytes 1000, a file of 1000 bytes still takes the line
    // and one of 1001 is set aside first. A file that cannot be examined, such as one not yet
    // created, goes straight to the append.
    if (rotation.maxBytes > 0)
        if (auto info = platform::stat(path); info && info->size > rotation.maxBytes) rotate(path, rotation);
    return platform::appendSynced(path, line);
}

Expected<ReadReport> forEachFiling(const std::string& dir, const std::function<bool(const FilingEntry&)>& visit) {
    ReadReport report;
    std::vector<std::string> files = rotatedFiles(dir);
    // The current file holds the newest lines, so it comes last.
    files.emplace_back(kJournalName);
    for (const auto& name : files) {
        bool stopped = false;
        auto r = readFileLines(platform::joinPath(dir, name), name, report, visit, stopped);
        if (!r) {
            // A set-aside file removed by a rotation while we read counts as read; a
            // missing current file is an empty journal.
            if (r.error().kind() == ErrorKind::NotFound) continue;
            return r.error();
        }
        // A visitor's stop ends the whole read, not just this file; the report then covers only
        // what was read so far.
        if (stopped) break;
    }
    return report;
}

}  // namespace kvx::filings
