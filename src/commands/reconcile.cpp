#include "commands/reconcile.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/builtin_invoice.h"
#include "terminal/test_invoice.h"
#include "commands/dated_folders.h"
#include "commands/requeue.h"
#include "common/reasons.h"
#include "common/textfmt.h"
#include "inp/translate.h"
#include "intake/filing_journal.h"
#include "intake/journal_window.h"
#include "intake/ledger.h"
#include "intake/naming.h"
#include "intake/repair.h"
#include "json/read.h"
#include "json/write.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "status/log.h"
#include "terminal/records.h"

namespace kvx::records {

namespace {

constexpr std::string_view kResponseSuffix = ".response.json";
constexpr std::int64_t kRepeatWindowMs = 10 * 60 * 1000;
// The widest stretch of one numbering that is checked: 8 MiB of bits. A counter further
// from the others than that is counted as not checkable rather than bought with memory.
constexpr std::uint64_t kMaxSpan = std::uint64_t{1} << 26;
constexpr std::size_t kProgressEvery = 50000;
constexpr std::size_t kShownFindings = 20;
constexpr const char* kRetranslated = "re-translation of the INP file with today's settings";
constexpr const char* kFromJournal = "the request kept in the filing journal";
constexpr const char* kFromRecord = "the submission record in the processing directory";
constexpr const char* kNumberBookName = "invoice-numbers.jsonl";

// One bit per counter of a numbering, over the stretch seen so far.
class CounterBits {
public:
    enum class Mark { New, Again, OutOfSpan };

    Mark mark(std::uint64_t c) {
        if (words_.empty()) {
            base_ = c & ~std::uint64_t{63};
            words_.assign(1, 0);
        }
        if (c < base_) {
            const std::uint64_t newBase = c & ~std::uint64_t{63};
            if (base_ + words_.size() * 64 - newBase > kMaxSpan) return Mark::OutOfSpan;
            // Grow downwards with room to spare, so that counters arriving in falling order
            // do not move the whole set each time.
            const std::uint64_t room = std::min<std::uint64_t>(words_.size(), newBase / 64);
            const std::uint64_t start = newBase - room * 64;
            words_.insert(words_.begin(), (base_ - start) / 64, 0);
            base_ = start;
        } else if (c >= base_ + words_.size() * 64) {
            if (c - base_ >= kMaxSpan) return Mark::OutOfSpan;
            words_.resize((c - base_) / 64 + 1, 0);
        }
        std::uint64_t& w = words_[(c - base_) / 64];
        const std::uint64_t bit = std::uint64_t{1} << ((c - base_) % 64);
        if (w & bit) return Mark::Again;
        w |= bit;
        return Mark::New;
    }
    bool has(std::uint64_t c) const {
        if (words_.empty() || c < base_ || c >= base_ + words_.size() * 64) return false;
        return (words_[(c - base_) / 64] >> ((c - base_) % 64)) & 1;
    }

private:
    std::uint64_t base_ = 0;
    std::vector<std::uint64_t> words_;
};

// The invoices of one numbering (the terminal's security element and its counter).
struct Group {
    std::string terminal;  // "uid:<UID>", else the numbering itself
    std::string prefix;
    std::uint64_t invoices = 0;
    std::uint64_t first = std::numeric_limits<std::uint64_t>::max(), last = 0;
    std::string firstSigned, lastSigned;
    std::int64_t firstMs = std::numeric_limits<std::int64_t>::max(), lastMs = std::numeric_limits<std::int64_t>::min();
    CounterBits bits;
    std::vector<std::uint64_t> duplicates;
    std::uint64_t gaps = 0;
    // Seen while the gaps were classified: an invoice that no receipt of this till accounts
    // for (another till signs here), and a gap that could not be looked up.
    bool foreign = false;
    bool unlooked = false;
};

struct Finding {
    std::string kind;  // gap, duplicate-number, suspected-repeat, unreadable, incomplete-filing
    std::string terminal;
    std::string invoice;
    std::string what;  // for gaps: what the journal shows
    std::vector<std::string> files;
    std::string detail;
    std::string basis;
    std::string repaired;
    bool counts = true;  // a finding that makes the run not clean
};

// An archived receipt as pass one reads it.
struct Archived {
    std::string day, name, number, sdc, uid;
    std::optional<std::int64_t> sdcMs;
};

// A receipt of this till that is not archived: in the error directory or in processing.
struct Unfiled {
    bool inProcessing = false;
    std::string day, name, path;
    std::optional<json::Value> request;  // the invoiceRequest object
    bool hasLine = false;            // the filing journal has a line of it (the last one counts)
    bool certainlyUnsigned = false;  // that line says the terminal cannot have signed it
    bool sent = false;               // `request` is the one sent (journal line or record), not a re-translation
    std::string lastKnownNumber;     // the terminal's highest number known at that send
    std::vector<std::string> terminals;  // the terminal's keys in the number book
    std::string terminalId, sentAt;
    std::string basis;
    int invoices = 0;  // looked-up invoices it may be the receipt of
};

// A counter of a numbering that no archived receipt holds, or whose archived answer lacks
// its INP file (a filing or a repair cut off before the move: `cutOff`).
struct Gap {
    Group* group = nullptr;
    std::uint64_t counter = 0;
    std::string number;
    std::optional<Archived> cutOff;
    std::string archivedAs;  // a cut-off filing's invoice, archived whole elsewhere
    enum class State { Unchecked, LookupFailed, NotFound, Found } state = State::Unchecked;
    std::string error;
    json::Value request;
    std::string answerText;
    std::string sdc;
    std::vector<std::string> archivedMatches;
    std::string archivedBasis;
    std::string processing;  // a file in processing whose saved answer holds the number
    std::vector<Unfiled*> matches;  // the receipts of this till it may be the invoice of
};

// Two archived receipts under one INP name within ten minutes: a repeat when the requests
// are the same.
struct RepeatCandidate {
    std::string terminal;
    Archived a, b;
    std::optional<json::Value> requestA, requestB;
    std::string basis = kFromJournal;
};

const json::Value& invoiceOf(const json::Value& body) {
    const json::Value* inner = body.is_object() ? json::member(body, "invoiceRequest") : nullptr;
    return inner && inner->is_object() ? *inner : body;
}

// A coarse key of a request for matching: the paid amount in cents and the number of
// items. Two requests that sameInvoice takes for one always share it.
std::string bucketOf(const json::Value& invoice) {
    double paid = 0;
    std::size_t items = 0;
    if (const json::Value* p = json::member(invoice, "payment"); p && p->is_array())
        for (const auto& pay : *p)
            if (const json::Value* a = pay.is_object() ? json::member(pay, "amount") : nullptr; a && a->is_number())
                paid += a->get<double>();
    if (const json::Value* i = json::member(invoice, "items"); i && i->is_array()) items = i->size();
    return fmt::format("{}/{}", std::llround(paid * 100), items);
}

bool sameBothWays(const json::Value& a, const json::Value& b) {
    return ledger::sameInvoice(a, b) && ledger::sameInvoice(b, a);
}

std::string textOf(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string localDay(std::int64_t ms) {
    return dateText(platform::toLocal(TimePoint(std::chrono::milliseconds(ms))));
}

// The terminals on which the agent has seen other tills sign: the marks of the number book
// (invoice-numbers.jsonl), read without touching the file.
std::set<std::string> sharedTerminals(const std::string& path) {
    std::set<std::string> out;
    auto text = platform::readFile(path);
    if (!text) return out;
    for (std::size_t at = 0; at < text->size();) {
        std::size_t end = text->find('\n', at);
        if (end == std::string::npos) end = text->size();
        const std::string_view line(text->data() + at, end - at);
        at = end + 1;
        if (line.find("\"shared\"") == std::string_view::npos) continue;
        auto doc = nlohmann::json::parse(line, nullptr, false);
        if (doc.is_object() && doc.value("shared", false) && !textOf(doc, "t").empty()) out.insert(textOf(doc, "t"));
    }
    return out;
}

// The invoice number of an archived answer, read fast: nothing when it holds none.
std::optional<std::string> answerNumber(const std::string& text) {
    const std::size_t key = text.find("\"invoiceNumber\"");
    if (key == std::string::npos) return std::nullopt;
    const std::size_t open = text.find('"', text.find(':', key));
    const std::size_t close = open == std::string::npos ? open : text.find('"', open + 1);
    if (close == std::string::npos) return std::nullopt;
    return text.substr(open + 1, close - open - 1);
}

std::string csvField(std::string_view s) {
    if (s.find_first_of(",\"\n\r") == std::string_view::npos) return std::string(s);
    std::string out = "\"";
    for (char c : s) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string joined(const std::vector<std::string>& v, std::string_view sep) {
    std::string out;
    for (const auto& s : v) {
        if (!out.empty()) out += sep;
        out += s;
    }
    return out;
}

class Reconciler {
public:
    Reconciler(const Config& cfg, const std::string& baseDir, const ReconcileOptions& options, TextSink& out,
               TimePoint now, const JournalLookup& lookup)
        : cfg_(cfg), baseDir_(baseDir), options_(options), out_(out), now_(now), lookup_(lookup) {}

    ReconcileResult run();

private:
    void say(const std::string& line) { out_.write(line + "\n"); }
    Expected<std::optional<Archived>> readArchived(const std::string& day, const std::string& name);
    void noteArchived(const Archived& a, bool firstSight);
    void readArchive();
    void relook();
    void readUnfiled();
    void findGaps();
    void lookUpGaps();
    void dropGapsArchivedElsewhere();
    void readJournal();
    void retranslateWhereNeeded();
    void classify();
    std::string whyNotRepaired(const Gap& gap) const;
    void findDuplicateHolders();
    std::optional<json::Value> retranslate(const std::string& path);
    std::optional<std::string> repair(Gap& gap, Unfiled& u);
    void resumeCutOffRepair();
    ReconcileResult report();

    const Config& cfg_;
    const std::string& baseDir_;
    const ReconcileOptions& options_;
    TextSink& out_;
    TimePoint now_;
    const JournalLookup& lookup_;

    DayRange range_;
    std::unique_ptr<platform::FolderLock> lock_;
    std::map<std::string, Group> groups_;  // by numbering
    std::uint64_t archived_ = 0, notCheckable_ = 0, readSoFar_ = 0;
    std::vector<Finding> findings_;
    std::vector<Gap> gaps_;
    std::vector<Unfiled> unfiled_;
    std::unordered_map<std::string, std::string> processingAnswers_;  // number -> file
    std::vector<RepeatCandidate> repeats_;
    std::deque<std::pair<Archived, std::string>> window_;  // recent receipts with their terminal
    std::int64_t windowEnd_ = std::numeric_limits<std::int64_t>::min();
    // The last folder of the range as first read, to look at again for files that arrived
    // while it was read.
    std::string lastDay_;
    std::unordered_set<std::string> lastDayNames_;
    std::vector<Archived> pendingIncomplete_;  // answers without their INP file
    std::vector<Archived> incomplete_;         // still so after the look again
    std::set<std::string> shared_;             // terminals other tills sign on (number book)
    std::vector<std::string> journalWarnings_;
    std::vector<std::string> repairs_;
    std::optional<json::Value> testInvoice_;
};

Expected<std::optional<Archived>> Reconciler::readArchived(const std::string& day, const std::string& name) {
    const std::string path = platform::joinPath(platform::joinPath(cfg_.ArchiveDir, day), name);
    auto text = platform::readFile(path + std::string(kResponseSuffix));
    if (!text) {
        if (text.error().kind() == ErrorKind::NotFound) return std::optional<Archived>();
        return text.error();
    }
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return Error("not a JSON object");
    Archived a;
    a.day = day;
    a.name = name;
    a.number = textOf(doc, "invoiceNumber");
    if (a.number.empty()) return Error("no invoice number");
    a.sdc = textOf(doc, "sdcDateTime");
    a.uid = textOf(doc, "signedBy");
    if (a.uid.empty()) a.uid = textOf(doc, "requestedBy");
    if (auto ms = journal::parseTerminalTime(a.sdc)) a.sdcMs = *ms;
    return std::optional<Archived>(std::move(a));
}

void Reconciler::noteArchived(const Archived& a, bool firstSight) {
    ++archived_;
    auto parts = ledger::splitCounter(a.number);
    if (!parts || a.number.rfind("DRYRUN-", 0) == 0) {
        ++notCheckable_;
        return;
    }
    Group& g = groups_[parts->prefix];
    if (g.prefix.empty()) {
        g.prefix = parts->prefix;
        g.terminal = a.uid.empty() ? parts->prefix : "uid:" + a.uid;
    }
    switch (g.bits.mark(parts->counter)) {
    case CounterBits::Mark::OutOfSpan: ++notCheckable_; return;
    case CounterBits::Mark::Again:
        if (std::find(g.duplicates.begin(), g.duplicates.end(), parts->counter) == g.duplicates.end())
            g.duplicates.push_back(parts->counter);
        break;
    case CounterBits::Mark::New: break;
    }
    ++g.invoices;
    g.first = std::min(g.first, parts->counter);
    g.last = std::max(g.last, parts->counter);
    if (a.sdcMs) {
        if (*a.sdcMs < g.firstMs) g.firstMs = *a.sdcMs, g.firstSigned = a.sdc;
        if (*a.sdcMs > g.lastMs) g.lastMs = *a.sdcMs, g.lastSigned = a.sdc;
    }
    if (!firstSight || !a.sdcMs) return;
    // Repeats: the same INP name (without the "~n" of a taken name) signed twice within ten
    // minutes on one terminal. Receipts come in the order of their signing within a folder.
    const std::string base = baseReceiptName(a.name);
    while (!window_.empty() && window_.front().first.sdcMs < windowEnd_ - kRepeatWindowMs) window_.pop_front();
    for (const auto& [other, terminal] : window_)
        if (terminal == g.terminal && baseReceiptName(other.name) == base && other.number != a.number &&
            std::llabs(*other.sdcMs - *a.sdcMs) <= kRepeatWindowMs)
            repeats_.push_back(RepeatCandidate{g.terminal, other, a, std::nullopt, std::nullopt});
    window_.emplace_back(a, g.terminal);
    windowEnd_ = std::max(windowEnd_, *a.sdcMs);
}

void Reconciler::readArchive() {
    const auto days = datedFolders(cfg_.ArchiveDir, range_);
    for (const auto& day : days) {
        const std::string dir = platform::joinPath(cfg_.ArchiveDir, day);
        auto names = platform::listDir(dir, "*");
        if (!names) {
            findings_.push_back({"unreadable", "", "", "", {dir}, names.error().text(), "", "", true});
            continue;
        }
        std::unordered_set<std::string> inps;
        std::vector<std::string> answered;
        for (auto& n : *names) {
            if (isReceiptName(n)) inps.insert(n);
            else if (n.size() > kResponseSuffix.size() &&
                     n.compare(n.size() - kResponseSuffix.size(), kResponseSuffix.size(), kResponseSuffix) == 0 &&
                     isReceiptName(n.substr(0, n.size() - kResponseSuffix.size())))
                answered.push_back(n.substr(0, n.size() - kResponseSuffix.size()));
        }
        std::vector<Archived> folder;
        folder.reserve(answered.size());
        for (const auto& name : answered) {
            auto a = readArchived(day, name);
            if (!a) {
                findings_.push_back({"unreadable", "", "", "", {day + "/" + name + std::string(kResponseSuffix)},
                                     a.error().text(), "", "", true});
                continue;
            }
            if (!*a) continue;  // gone since the listing
            if (!inps.count(name)) pendingIncomplete_.push_back(**a);
            inps.erase(name);
            folder.push_back(std::move(**a));
        }
        // Archived without an answer (nothing to check it against).
        notCheckable_ += inps.size();
        archived_ += inps.size();
        std::stable_sort(folder.begin(), folder.end(), [](const Archived& x, const Archived& y) {
            return x.sdcMs.value_or(0) < y.sdcMs.value_or(0);
        });
        for (const auto& a : folder) {
            noteArchived(a, true);
            if (++readSoFar_ % kProgressEvery == 0) say(fmt::format("  ... {} receipts read (up to {})", readSoFar_, day));
        }
        if (day == days.back()) {
            lastDay_ = day;
            for (const auto& a : folder) lastDayNames_.insert(a.name);
        }
    }
}

// A running agent files while the folders are read: a receipt filed into the last folder
// after it was listed, or one whose answer was there before its INP file, is looked at again
// before it can become a finding.
void Reconciler::relook() {
    for (const auto& a : pendingIncomplete_)
        if (!platform::exists(platform::joinPath(platform::joinPath(cfg_.ArchiveDir, a.day), a.name)))
            incomplete_.push_back(a);
    if (lastDay_.empty()) return;
    const std::string dir = platform::joinPath(cfg_.ArchiveDir, lastDay_);
    if (auto names = platform::listDir(dir, "*"))
        for (const auto& n : *names) {
            if (n.size() <= kResponseSuffix.size() ||
                n.compare(n.size() - kResponseSuffix.size(), kResponseSuffix.size(), kResponseSuffix) != 0)
                continue;
            const std::string name = n.substr(0, n.size() - kResponseSuffix.size());
            if (!isReceiptName(name) || lastDayNames_.count(name)) continue;
            if (auto a = readArchived(lastDay_, name); a && *a) noteArchived(**a, true);
        }
}

void Reconciler::readUnfiled() {
    // A receipt of the range's first or last minutes may be filed the day before or after.
    for (const auto& day : datedFolders(cfg_.ErrorDir, DayRange{addDays(range_.from, -1), addDays(range_.to, 1)})) {
        const std::string dir = platform::joinPath(cfg_.ErrorDir, day);
        for (const auto& name : receiptsIn(dir)) {
            Unfiled u;
            u.day = day;
            u.name = name;
            u.path = platform::joinPath(dir, name);
            unfiled_.push_back(std::move(u));
        }
    }
    // Receipts still in processing: a saved answer names the invoice; a record, the request.
    for (const auto& name : receiptsIn(cfg_.ProcessingDir.empty() ? "." : cfg_.ProcessingDir)) {
        const std::string path = platform::joinPath(cfg_.ProcessingDir, name);
        if (auto answer = ledger::readAnswer(path)) {
            auto doc = nlohmann::json::parse(*answer, nullptr, false);
            if (doc.is_object() && !textOf(doc, "invoiceNumber").empty())
                processingAnswers_[textOf(doc, "invoiceNumber")] = name;
            continue;
        }
        if (auto record = ledger::readRecord(path)) {
            Unfiled u;
            u.inProcessing = true;
            u.name = name;
            u.path = path;
            u.request = invoiceOf(record->request);
            u.sent = true;
            u.lastKnownNumber = record->lastKnownNumber;
            u.terminals = {record->identity(), record->terminalId};
            u.basis = kFromRecord;
            unfiled_.push_back(std::move(u));
        }
    }
}

void Reconciler::findGaps() {
    for (auto& [prefix, g] : groups_) {
        if (g.invoices == 0) continue;
        for (std::uint64_t c = g.first; c <= g.last; ++c) {
            if (g.bits.has(c)) continue;
            ++g.gaps;
            Gap gap;
            gap.group = &g;
            gap.counter = c;
            gap.number = prefix + std::to_string(c);
            if (auto it = processingAnswers_.find(gap.number); it != processingAnswers_.end())
                gap.processing = it->second;
            gaps_.push_back(std::move(gap));
        }
    }
    // Answers archived without their INP file: looked up like gaps, so that a repair cut off
    // before its move is completed; they are no gaps of the count.
    for (const auto& a : incomplete_) {
        auto parts = ledger::splitCounter(a.number);
        auto g = parts ? groups_.find(parts->prefix) : groups_.end();
        if (!parts || g == groups_.end() || a.number.rfind("DRYRUN-", 0) == 0) {
            findings_.push_back({"incomplete-filing", "", a.number, "", {a.day + "/" + a.name},
                                 "the answer is archived but not its INP file: a filing or a repair was cut off "
                                 "before the move; look for the INP file in the processing directory (the agent "
                                 "completes its filing at its next start) and in the error directory",
                                 "", "", true});
            continue;
        }
        Gap gap;
        gap.group = &g->second;
        gap.counter = parts->counter;
        gap.number = a.number;
        gap.cutOff = a;
        // Archived whole too, in another folder of the range: never filed a second time.
        const auto& dups = gap.group->duplicates;
        if (std::find(dups.begin(), dups.end(), gap.counter) != dups.end())
            gap.archivedAs = "another folder of the range (see duplicate-number)";
        if (auto it = processingAnswers_.find(gap.number); it != processingAnswers_.end()) gap.processing = it->second;
        gaps_.push_back(std::move(gap));
    }
}

// A gap's invoice may be archived in a folder outside the range: a receipt signed before
// midnight and filed after it, or the other way round. Then it is no gap, and with --repair
// an invoice archived under any day is never filed for a second receipt: every other day's
// folder is read, else only those a receipt of the range can have been filed in.
void Reconciler::dropGapsArchivedElsewhere() {
    if (gaps_.empty()) return;
    std::unordered_map<std::string, std::string> wanted;  // number -> where archived
    for (const auto& g : gaps_) wanted.emplace(g.number, "");
    const std::string before = addDays(range_.from, -1);
    for (const auto& day : datedFolders(cfg_.ArchiveDir, DayRange{})) {
        if (range_.contains(day) || (!options_.repair && day < before)) continue;
        const std::string dir = platform::joinPath(cfg_.ArchiveDir, day);
        auto names = platform::listDir(dir, "*.response.json");
        if (!names) continue;
        for (const auto& n : *names) {
            const std::string name = n.substr(0, n.size() - kResponseSuffix.size());
            if (!isReceiptName(name)) continue;
            auto text = platform::readFile(platform::joinPath(dir, n));
            if (!text) continue;
            auto number = answerNumber(*text);
            if (!number) continue;
            auto it = wanted.find(*number);
            if (it == wanted.end() || !it->second.empty()) continue;
            // Archived whole, or an answer whose filing is still to be completed there.
            it->second = day + "/" + name;
        }
    }
    std::vector<Gap> kept;
    for (auto& g : gaps_) {
        const std::string& at = wanted[g.number];
        if (at.empty()) {
            kept.push_back(std::move(g));
        } else if (g.cutOff) {
            g.archivedAs = at;
            kept.push_back(std::move(g));
        } else {
            --g.group->gaps;
        }
    }
    gaps_ = std::move(kept);
}

void Reconciler::lookUpGaps() {
    std::size_t done = 0;
    for (Gap& gap : gaps_) {
        if (++done % 100 == 0) say(fmt::format("  ... {} of {} gaps looked up", done, gaps_.size()));
        if (!gap.processing.empty()) continue;
        auto found = lookup_(gap.number);
        if (!found) {
            gap.state = Gap::State::LookupFailed;
            gap.error = found.error().text();
            continue;
        }
        if (!*found) {
            gap.state = Gap::State::NotFound;
            continue;
        }
        gap.state = Gap::State::Found;
        gap.request = invoiceOf((*found)->request);
        gap.answerText = (*found)->answerText;
        auto answer = nlohmann::json::parse(gap.answerText, nullptr, false);
        if (answer.is_object()) gap.sdc = textOf(answer, "sdcDateTime");
    }
}

void Reconciler::readJournal() {
    // Requests wanted from the journal: those of the receipts in the error directory, of
    // the repeat candidates, and every archived one that may match a gap's invoice.
    std::unordered_map<std::string, Unfiled*> unfiledByKey;
    for (auto& u : unfiled_)
        if (!u.inProcessing) unfiledByKey[u.day + "/" + u.name] = &u;
    std::unordered_map<std::string, std::vector<std::pair<RepeatCandidate*, bool>>> repeatByKey;
    for (auto& r : repeats_) {
        repeatByKey[r.a.day + "/" + r.a.name].emplace_back(&r, true);
        repeatByKey[r.b.day + "/" + r.b.name].emplace_back(&r, false);
    }
    std::unordered_map<std::string, std::vector<Gap*>> gapsByBucket;
    for (auto& g : gaps_)
        if (g.state == Gap::State::Found) gapsByBucket[bucketOf(g.request)].push_back(&g);
    if (unfiledByKey.empty() && repeatByKey.empty() && gapsByBucket.empty()) return;

    auto read = filings::forEachFiling(baseDir_, [&](const filings::FilingEntry& e) {
        const std::string key = platform::baseName(e.dir) + "/" + e.name;
        if (e.outcome == filings::Outcome::Error) {
            // The last line written of a receipt tells what happened last, whatever its time.
            if (auto it = unfiledByKey.find(key); it != unfiledByKey.end()) {
                Unfiled& u = *it->second;
                u.hasLine = true;
                u.certainlyUnsigned = e.certainlyUnsigned;
                u.request.reset();
                u.sent = e.request.has_value();
                if (e.request) u.request = invoiceOf(*e.request);
                u.lastKnownNumber = e.lastKnownNumber;
                u.terminals = {e.terminal, e.terminalId};
                u.terminalId = e.terminalId;
                u.sentAt = e.sentAt;
                u.basis = kFromJournal;
            }
            return true;
        }
        if (!e.request) return true;
        const json::Value& request = invoiceOf(*e.request);
        if (auto it = repeatByKey.find(key); it != repeatByKey.end())
            for (auto& [r, first] : it->second) (first ? r->requestA : r->requestB) = request;
        if (gapsByBucket.empty()) return true;
        if (auto it = gapsByBucket.find(bucketOf(request)); it != gapsByBucket.end())
            for (Gap* g : it->second)
                if (e.invoice != g->number && ledger::sameInvoice(request, g->request)) {
                    g->archivedMatches.push_back(fmt::format("{} (invoice {})", key, e.invoice));
                    g->archivedBasis = kFromJournal;
                }
        return true;
    });
    if (!read) {
        journalWarnings_.push_back("the filing journal cannot be read: " + read.error().text());
        return;
    }
    for (const auto& bad : read->bad)
        journalWarnings_.push_back(fmt::format("{} line {} is unreadable ({}), passed over", bad.file, bad.line, bad.error));
}

std::optional<json::Value> Reconciler::retranslate(const std::string& path) {
    auto bytes = platform::readFile(path);
    if (!bytes) return std::nullopt;
    Logger quiet("", {std::make_shared<NullSink>()});
    const InvoiceLookup noLookup = [](const std::string&) -> Expected<InvoiceDetailsResponse> {
        return Error("no terminal lookups while reconciling");
    };
    auto request = translateInp(*bytes, cfg_, quiet, noLookup, now_);
    if (!request) return std::nullopt;
    return toJson(request->invoiceRequest);
}

void Reconciler::retranslateWhereNeeded() {
    // Without the request that was sent (no journal line, or one that kept none) only a
    // translation with today's settings can show which invoice it may be: for the report,
    // never for a repair.
    for (auto& u : unfiled_)
        if (!u.request && !u.certainlyUnsigned)
            if ((u.request = retranslate(u.path))) u.basis = kRetranslated;
    for (auto& r : repeats_) {
        if (r.requestA && r.requestB) continue;
        r.basis = kRetranslated;
        const auto pathOf = [&](const Archived& a) {
            return platform::joinPath(platform::joinPath(cfg_.ArchiveDir, a.day), a.name);
        };
        if (!r.requestA) r.requestA = retranslate(pathOf(r.a));
        if (!r.requestB) r.requestB = retranslate(pathOf(r.b));
    }
    // A gap's invoice that matched no archived request of the journal may still be a receipt
    // archived before the journal existed: those of its signing day and the day after are
    // translated again and compared.
    std::map<std::string, std::vector<Gap*>> byDay;
    for (auto& g : gaps_) {
        if (g.state != Gap::State::Found || !g.archivedMatches.empty()) continue;
        if (testInvoice_ && ledger::sameInvoice(*testInvoice_, g.request)) continue;
        auto ms = journal::parseTerminalTime(g.sdc);
        if (!ms) continue;
        const std::string day = localDay(*ms);
        for (const std::string& d : {day, addDays(day, 1)})
            if (range_.contains(d)) byDay[d].push_back(&g);
    }
    if (byDay.empty()) return;
    std::set<std::string> journaled;  // "<day>/<name>" of archived filings in the journal
    (void)filings::forEachFiling(baseDir_, [&](const filings::FilingEntry& e) {
        if (e.outcome == filings::Outcome::Archived && e.request && byDay.count(platform::baseName(e.dir)))
            journaled.insert(platform::baseName(e.dir) + "/" + e.name);
        return true;
    });
    for (const auto& [day, gaps] : byDay) {
        const std::string dir = platform::joinPath(cfg_.ArchiveDir, day);
        for (const auto& name : receiptsIn(dir)) {
            if (journaled.count(day + "/" + name)) continue;
            auto request = retranslate(platform::joinPath(dir, name));
            if (!request) continue;
            std::string number;
            if (auto a = readArchived(day, name); a && *a) number = (*a)->number;
            for (Gap* g : gaps)
                if (number != g->number && ledger::sameInvoice(*request, g->request)) {
                    g->archivedMatches.push_back(fmt::format("{}/{} (invoice {})", day, name, number));
                    g->archivedBasis = kRetranslated;
                }
        }
    }
}

std::optional<std::string> Reconciler::repair(Gap& gap, Unfiled& u) {
    auto answer = decode<InvoiceResponse>(gap.answerText);
    if (!answer || answer->invoiceNumber != gap.number) return std::nullopt;
    auto responseText = toJsonText(*answer);
    auto ms = journal::parseTerminalTime(answer->sdcDateTime);
    if (!responseText || !ms) return std::nullopt;
    filings::Repair r;
    r.source = u.path;
    // Into the archive folder of the signing day; a cut-off repair where it began.
    r.target = gap.cutOff ? platform::joinPath(platform::joinPath(cfg_.ArchiveDir, gap.cutOff->day), gap.cutOff->name)
                          : platform::joinPath(platform::joinPath(cfg_.ArchiveDir, localDay(*ms)), u.name);
    r.intoCutOffFiling = gap.cutOff.has_value();
    r.invoice = gap.number;
    r.sides.emplace_back(std::string(kResponseSuffix), *responseText);
    if (cfg_.SaveReceiptText && !answer->journal.empty()) r.sides.emplace_back(".receipt.txt", answer->journal);
    filings::FilingEntry& e = r.entry;
    e.stamp(std::chrono::system_clock::now());
    e.outcome = filings::Outcome::Archived;
    e.cause = filings::Cause::Signed;
    e.invoice = answer->invoiceNumber;
    e.sdcDateTime = answer->sdcDateTime;
    e.terminal = gap.group->terminal;
    e.terminalId = u.terminalId;
    e.sentAt = u.sentAt;
    e.lastKnownNumber = u.lastKnownNumber;
    json::Value body = json::Value::object();
    body["invoiceRequest"] = *u.request;
    e.request = std::move(body);
    auto placed = filings::fileRepair(baseDir_, r);
    if (!placed) {
        gap.error = placed.error().text();
        return std::nullopt;
    }
    return *placed;
}

// A repair that a crash cut off is carried through before anything is read.
void Reconciler::resumeCutOffRepair() {
    auto r = filings::resumeRepair(baseDir_);
    if (!r) {
        journalWarnings_.push_back(reasonText<ReasonId::RepairNotFinished>(
            platform::joinPath(baseDir_, filings::kPendingRepairName), r.error().text()));
        return;
    }
    if (!*r) return;
    const std::string line = filings::resumedRepairText(**r);
    if (!(*r)->error.empty()) {
        journalWarnings_.push_back(line);
        return;
    }
    say("  " + line);
    if (!(*r)->archived.empty())
        repairs_.push_back(fmt::format("{} {} archived as {}", (*r)->invoice, (*r)->name, (*r)->archived));
}

// Why a signed invoice that matches exactly one receipt of the error directory is not
// filed for it; empty when the rules of ownership give it that receipt. They are the flow's:
// the request actually sent, an invoice after the number known at the send, no other
// receipt or invoice that could be the other half, and no other till signing on the
// terminal.
std::string Reconciler::whyNotRepaired(const Gap& gap) const {
    const Unfiled& u = *gap.matches.front();
    if (!u.sent)
        return fmt::format("not repaired: {}, so what was sent is not known (only a translation of the INP file "
                           "with today's settings matches): compare it with invoice {} by hand",
                           u.hasLine ? "its filing journal line keeps no request" : "its filing journal line is missing",
                           gap.number);
    const auto known = ledger::splitCounter(u.lastKnownNumber);
    if (!known)
        return "not repaired: its filing journal line names no invoice number known at the send (an older version "
               "wrote it, or no number was known), so nothing shows that the invoice came after the receipt was "
               "sent: compare them by hand";
    if (known->prefix != gap.group->prefix)
        return fmt::format("not repaired: it was sent while the terminal numbered {}: compare them by hand",
                           known->prefix);
    if (u.invoices > 1)
        return "not repaired: more than one invoice of the terminal matches it (an identical sale of another till, "
               "or it was signed twice): check them by hand";
    bool shared = shared_.count(gap.group->terminal) > 0;
    for (const auto& t : u.terminals) shared = shared || (!t.empty() && shared_.count(t));
    if (shared)
        return "not repaired: the agent has seen other tills sign on this terminal, so an identical sale of another "
               "till may be this invoice: check by hand";
    if (gap.group->foreign)
        return "not repaired: the terminal's journal holds invoices that no receipt of this till accounts for "
               "(another till signs on it), so an identical sale of another till may be this invoice: check by hand";
    if (gap.group->unlooked)
        return "not repaired: not every gap of this terminal could be looked up; run again when the terminal answers";
    if (gap.cutOff && baseReceiptName(gap.cutOff->name) != baseReceiptName(u.name))
        return fmt::format("not repaired: the answer archived as {}/{} belongs to a filing of another receipt",
                           gap.cutOff->day, gap.cutOff->name);
    if (!gap.archivedAs.empty())
        return fmt::format("not repaired: the invoice is archived as {}", gap.archivedAs);
    return "";
}

void Reconciler::classify() {
    // Which receipts of this till each looked-up invoice may belong to: one that can have
    // been signed (its request matches, and the invoice comes after the number known at its
    // send), and which invoices no receipt accounts for.
    for (Gap& gap : gaps_) {
        if (gap.state == Gap::State::LookupFailed) gap.group->unlooked = true;
        if (gap.state != Gap::State::Found || !gap.processing.empty()) continue;
        for (auto& u : unfiled_) {
            if (!u.request || u.certainlyUnsigned || !ledger::sameInvoice(*u.request, gap.request)) continue;
            if (auto known = ledger::splitCounter(u.lastKnownNumber);
                known && known->prefix == gap.group->prefix && gap.counter <= known->counter)
                continue;  // signed before it was sent
            gap.matches.push_back(&u);
            ++u.invoices;
        }
        const bool test = testInvoice_ && ledger::sameInvoice(*testInvoice_, gap.request);
        // An answer of this till's archive without its INP file is no other till's invoice.
        if (gap.matches.empty() && gap.archivedMatches.empty() && !test && !gap.cutOff) gap.group->foreign = true;
    }
    for (Gap& gap : gaps_) {
        Finding f;
        f.kind = gap.cutOff ? "incomplete-filing" : "gap";
        f.terminal = gap.group->terminal;
        f.invoice = gap.number;
        if (gap.cutOff) f.files = {"archive/" + gap.cutOff->day + "/" + gap.cutOff->name};
        if (!gap.processing.empty()) {
            f.what = "signed-not-archived";
            f.files.push_back("processing/" + gap.processing);
            f.detail = gap.cutOff ? "the answer is archived but not its INP file, which is in the processing directory "
                                    "with its saved answer: the agent completes the filing at its next start"
                                  : "signed, and still in the processing directory with its saved answer: the agent "
                                    "archives it at its next scan or start";
            findings_.push_back(std::move(f));
            continue;
        }
        if (gap.cutOff && gap.state != Gap::State::Found) {
            f.detail = "the answer is archived but not its INP file: a filing or a repair was cut off before the move; "
                       "if the INP file is in the error directory, 'reconcile --journal --repair' completes it, else "
                       "look for it" +
                       std::string(gap.state == Gap::State::Unchecked ? "" : " (the journal could not tell: " +
                                                                                   (gap.state == Gap::State::NotFound
                                                                                        ? std::string("not found")
                                                                                        : gap.error) +
                                                                                   ")");
            findings_.push_back(std::move(f));
            continue;
        }
        switch (gap.state) {
        case Gap::State::Unchecked:
            f.what = "unexplained";
            f.detail = "no archived receipt holds this counter; --journal looks it up in the terminal's journal";
            findings_.push_back(std::move(f));
            continue;
        case Gap::State::LookupFailed:
            f.what = "lookup-failed";
            f.detail = "the terminal's journal could not be asked: " + gap.error;
            findings_.push_back(std::move(f));
            continue;
        case Gap::State::NotFound:
            f.what = "not-found";
            f.detail = "the terminal's journal does not hold this number";
            findings_.push_back(std::move(f));
            continue;
        case Gap::State::Found: break;
        }
        const auto& matches = gap.matches;
        if (testInvoice_ && ledger::sameInvoice(*testInvoice_, gap.request)) {
            f.what = "connection-test";
            f.detail = "the test invoice of 'kvxagent test'";
            f.counts = false;
        } else if (!matches.empty()) {
            f.what = "signed-not-archived";
            for (const Unfiled* u : matches)
                f.files.push_back(u->inProcessing ? "processing/" + u->name : "error/" + u->day + "/" + u->name);
            f.basis = matches[0]->basis;
            if (matches.size() == 1 && gap.archivedMatches.empty() && !matches[0]->inProcessing) {
                f.detail = gap.cutOff ? "signed, and its repair was cut off before the INP file was moved"
                                      : "signed, but filed in the error directory";
                const std::string why = whyNotRepaired(gap);
                if (!why.empty()) {
                    f.detail += "; " + why;
                } else if (options_.repair) {
                    if (auto to = repair(gap, *matches[0])) {
                        f.repaired = *to;
                        repairs_.push_back(fmt::format("{} {} archived as {}", gap.number, f.files.back(), *to));
                    } else {
                        f.detail += "; the repair failed" + (gap.error.empty() ? "" : ": " + gap.error);
                    }
                } else {
                    f.detail += "; --repair archives it with the journal's answer";
                }
            } else if (matches[0]->inProcessing) {
                f.detail = "signed while it is in the processing directory: the agent settles it from the journal";
            } else {
                f.detail = "more than one receipt of this till matches: not repaired, check them by hand";
                for (const auto& m : gap.archivedMatches) f.files.push_back("archive/" + m);
            }
        } else if (!gap.archivedMatches.empty()) {
            f.what = "signed-twice";
            for (const auto& m : gap.archivedMatches) f.files.push_back("archive/" + m);
            f.basis = gap.archivedBasis;
            f.detail = "its request is that of a receipt archived under another number: the receipt was signed twice";
        } else if (gap.cutOff) {
            f.what = "another-till";
            f.detail = "the answer is archived but not its INP file, and its request matches no receipt of this till "
                       "in the error directory: look for the INP file";
        } else {
            f.what = "another-till";
            f.detail = "matches no receipt of this till";
            f.counts = false;
        }
        findings_.push_back(std::move(f));
    }
}

// The files that hold numbers archived twice: found by a second walk, made only when there
// are such numbers.
void Reconciler::findDuplicateHolders() {
    std::unordered_map<std::string, std::vector<std::string>> holders;
    for (const auto& [prefix, g] : groups_)
        for (auto c : g.duplicates) holders[prefix + std::to_string(c)];
    if (holders.empty()) return;
    for (const auto& day : datedFolders(cfg_.ArchiveDir, range_)) {
        const std::string dir = platform::joinPath(cfg_.ArchiveDir, day);
        for (const auto& name : receiptsIn(dir))
            if (auto a = readArchived(day, name); a && *a)
                if (auto it = holders.find((*a)->number); it != holders.end()) it->second.push_back(day + "/" + name);
    }
    for (const auto& [prefix, g] : groups_)
        for (auto c : g.duplicates) {
            const std::string number = prefix + std::to_string(c);
            findings_.push_back({"duplicate-number", g.terminal, number, "", holders[number],
                                 "one invoice number archived for more than one receipt", "", "", true});
        }
}

ReconcileResult Reconciler::run() {
    ReconcileResult result;
    const std::string today = dateText(platform::toLocal(now_));
    auto range = rangeFromArguments(options_.dates, today, DayRange{addDays(today, -29), today});
    if (!range) {
        say("reconcile: " + range.error().text());
        out_.write(kReconcileUsage);
        return result;
    }
    range_ = *range;
    if (options_.repair) {
        std::optional<long> holder;
        auto locked = platform::lockFolder(platform::joinPath(cfg_.ErrorDir, kRequeueLockName), &holder);
        if (!locked) {
            say(fmt::format("reconcile: another requeue or repair{} is working on the error directory {}; try again "
                            "when it has finished",
                            holder ? fmt::format(" (process {})", *holder) : "", cfg_.ErrorDir));
            return result;
        }
        lock_ = std::move(*locked);
        resumeCutOffRepair();
    } else if (platform::exists(platform::joinPath(baseDir_, filings::kPendingRepairName))) {
        journalWarnings_.push_back("a repair is under way, or was cut off before it was finished: a cut-off one is "
                                   "finished by the next 'kvxagent reconcile --journal --repair' or the agent's next "
                                   "start");
    }
    shared_ = sharedTerminals(platform::joinPath(baseDir_, kNumberBookName));
    // The connection test's invoice as `kvxagent test` sends it with today's settings.
    {
        InvoiceRequest test = builtinTestInvoice(cfg_);
        if (!cfg_.TestInvoiceFile.empty())
            if (auto text = platform::readFile(cfg_.TestInvoiceFile)) (void)applyTestInvoiceFile(*text, test);
        testInvoice_ = toJson(test.invoiceRequest);
    }

    say(fmt::format("Reconciliation of the receipts filed from {} to {}", range_.from, range_.to));
    readArchive();
    readUnfiled();
    relook();
    findGaps();
    dropGapsArchivedElsewhere();
    if (options_.journal) lookUpGaps();
    readJournal();
    retranslateWhereNeeded();
    for (auto& r : repeats_)
        if (r.requestA && r.requestB && sameBothWays(*r.requestA, *r.requestB))
            findings_.push_back({"suspected-repeat", r.terminal, r.a.number + " " + r.b.number, "",
                                 {r.a.day + "/" + r.a.name, r.b.day + "/" + r.b.name},
                                 "identical requests under one INP name signed as two invoices within 10 minutes "
                                 "(identical sales exist: check with the shop)",
                                 r.basis, "", true});
    findDuplicateHolders();
    classify();
    return report();
}

ReconcileResult Reconciler::report() {
    ReconcileResult result;
    std::size_t counting = 0;
    for (const auto& f : findings_) counting += f.counts;
    // A repair that a crash had cut off and this run completed counts too.
    const int exitCode = counting > 0 || !repairs_.empty() ? 1 : 0;

    json::Value doc = json::Value::object();
    doc["from"] = range_.from;
    doc["to"] = range_.to;
    doc["generatedAt"] = rfc3339Millis(platform::toLocal(now_));
    doc["journalLookups"] = options_.journal;
    doc["repair"] = options_.repair;
    doc["archived"] = archived_;
    doc["notCheckable"] = notCheckable_;
    json::Value terminals = json::Value::array();
    for (const auto& [prefix, g] : groups_) {
        json::Value t = json::Value::object();
        t["terminal"] = g.terminal;
        t["numbering"] = g.prefix;
        t["invoices"] = g.invoices;
        t["firstCounter"] = g.first;
        t["lastCounter"] = g.last;
        t["firstSigned"] = g.firstSigned;
        t["lastSigned"] = g.lastSigned;
        t["gaps"] = g.gaps;
        t["duplicateNumbers"] = g.duplicates.size();
        terminals.push_back(std::move(t));
    }
    doc["terminals"] = std::move(terminals);
    json::Value list = json::Value::array();
    for (const auto& f : findings_) {
        json::Value j = json::Value::object();
        j["kind"] = f.kind;
        j["terminal"] = f.terminal;
        j["invoice"] = f.invoice;
        j["class"] = f.what;
        j["files"] = f.files;
        j["detail"] = f.detail;
        j["basis"] = f.basis;
        j["repaired"] = f.repaired;
        j["counts"] = f.counts;
        list.push_back(std::move(j));
    }
    doc["findings"] = std::move(list);
    doc["repairs"] = repairs_;
    doc["warnings"] = journalWarnings_;
    doc["exitCode"] = exitCode;

    std::string csv = "kind,terminal,invoice,class,files,detail,basis,repaired,counts\n";
    for (const auto& f : findings_)
        csv += fmt::format("{},{},{},{},{},{},{},{},{}\n", csvField(f.kind), csvField(f.terminal), csvField(f.invoice),
                           csvField(f.what), csvField(joined(f.files, " ")), csvField(f.detail), csvField(f.basis),
                           csvField(f.repaired), f.counts ? "yes" : "no");

    // Console summary.
    for (const auto& [prefix, g] : groups_)
        say(fmt::format("  Terminal {} (numbering {}): {} invoices, counters {} to {}, {} gaps, {} numbers archived "
                        "twice",
                        g.terminal, g.prefix, g.invoices, g.first, g.last, g.gaps, g.duplicates.size()));
    say(fmt::format("  {} receipts archived, {} not checkable (dry runs, numbers without a counter)", archived_,
                    notCheckable_));
    for (const auto& w : journalWarnings_) say("  warning: " + w);
    say(fmt::format("Findings: {} ({} to look at)", findings_.size(), counting));
    std::size_t shown = 0;
    for (const auto& f : findings_) {
        if (shown++ == kShownFindings) {
            say(fmt::format("  ... and {} more: see the report", findings_.size() - kShownFindings));
            break;
        }
        say(fmt::format("  {}{}{}{}: {}{}", f.kind, f.invoice.empty() ? "" : " " + f.invoice,
                        f.what.empty() ? "" : " [" + f.what + "]", f.files.empty() ? "" : " " + joined(f.files, ", "),
                        f.detail, f.basis.empty() ? "" : " (compared by " + f.basis + ")"));
    }
    for (const auto& r : repairs_) say("  repaired: " + r);

    const std::string outDir = options_.outDir.empty() ? baseDir_ : options_.outDir;
    const std::string stem = fmt::format("reconcile-{}-{}", range_.from, range_.to);
    (void)platform::createDirs(outDir);
    auto text = json::write(doc);
    const std::string jsonPath = platform::joinPath(outDir, stem + ".json"),
                      csvPath = platform::joinPath(outDir, stem + ".csv");
    auto wroteJson = text ? platform::writeFileAtomic(jsonPath, *text + "\n") : Expected<void>(text.error());
    auto wroteCsv = platform::writeFileAtomic(csvPath, csv);
    if (!wroteJson || !wroteCsv) {
        say("reconcile: the report cannot be written: " +
            (!wroteJson ? wroteJson.error().text() : wroteCsv.error().text()));
        result.exitCode = 2;
        return result;
    }
    say(fmt::format("Report: {} and {}", jsonPath, csvPath));
    result.exitCode = exitCode;
    result.jsonReport = jsonPath;
    result.csvReport = csvPath;
    return result;
}

}  // namespace

Expected<ReconcileOptions> parseReconcileArguments(const std::vector<std::string>& args) {
    ReconcileOptions o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--journal") o.journal = true;
        else if (a == "--repair") o.repair = true;
        else if (a == "--out") {
            if (i + 1 >= args.size()) return Error("--out needs a folder");
            o.outDir = args[++i];
        } else if (a.rfind("-", 0) == 0) return Error("unknown option " + a);
        else o.dates.push_back(a);
    }
    if (o.dates.size() > 2) return Error("at most two dates, FROM and TO");
    if (o.repair && !o.journal) return Error("--repair needs --journal: only the terminal's journal gives the answer");
    return o;
}

ReconcileResult runReconcile(const Config& cfg, const std::string& baseDir, const ReconcileOptions& options,
                             TextSink& out, TimePoint now, const JournalLookup& lookup) {
    Reconciler r(cfg, baseDir, options, out, now, lookup);
    return r.run();
}

}  // namespace kvx::records
