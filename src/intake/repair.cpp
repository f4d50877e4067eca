#include "intake/repair.h"

#include <fmt/format.h>

#include "common/failpoint.h"
#include "common/reasons.h"
#include "intake/ledger.h"
#include "intake/naming.h"
#include "json/read.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "status/log.h"

namespace kvx::filings {

namespace {

// A repair as its record keeps it.
struct Pending {
    std::string source, target, invoice;
    bool intoCutOffFiling = false;
    std::string inpDigest;     // the receipt's bytes, to know it wherever it lies
    std::string reasonDigest;  // its reason file's, empty when it had none
    std::vector<std::pair<std::string, std::string>> sides;
    FilingEntry entry;
};

std::string pendingPath(const std::string& baseDir) {
    return platform::joinPath(baseDir, kPendingRepairName);
}

std::string recordOf(const Pending& p) {
    json::Value j = json::Value::object();
    j["source"] = p.source;
    j["target"] = p.target;
    j["invoice"] = p.invoice;
    j["intoCutOffFiling"] = p.intoCutOffFiling;
    j["inpDigest"] = p.inpDigest;
    j["reasonDigest"] = p.reasonDigest;
    json::Value sides = json::Value::array();
    for (const auto& [suffix, data] : p.sides) sides.push_back(json::Value::array({suffix, data}));
    j["sides"] = std::move(sides);
    j["entry"] = lineOf(p.entry);
    return j.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

Expected<Pending> readPending(const std::string& path) {
    auto text = platform::readFile(path);
    if (!text) return text.error();
    auto doc = json::parse(*text);
    if (!doc || !doc->is_object()) return Error(path + ": not a record of a repair");
    const auto str = [&](const char* key) {
        const json::Value* v = json::member(*doc, key);
        return v && v->is_string() ? v->get<std::string>() : std::string();
    };
    Pending p;
    p.source = str("source");
    p.target = str("target");
    p.invoice = str("invoice");
    p.inpDigest = str("inpDigest");
    p.reasonDigest = str("reasonDigest");
    if (const json::Value* v = json::member(*doc, "intoCutOffFiling"); v && v->is_boolean())
        p.intoCutOffFiling = v->get<bool>();
    if (const json::Value* sides = json::member(*doc, "sides"); sides && sides->is_array())
        for (const auto& s : *sides)
            if (s.is_array() && s.size() == 2 && s[0].is_string() && s[1].is_string())
                p.sides.emplace_back(s[0].get<std::string>(), s[1].get<std::string>());
    auto entry = parseLine(str("entry"));
    if (p.source.empty() || p.target.empty() || p.inpDigest.empty() || p.sides.empty() || !entry)
        return Error(path + ": not a record of a repair");
    p.entry = std::move(*entry);
    return p;
}

std::optional<std::string> digestOf(const std::string& path) {
    auto bytes = platform::readFile(path);
    if (!bytes) return std::nullopt;
    return ledger::contentDigest(*bytes);
}

// As for every filing: a name is taken when the file or a side file of an earlier filing
// carries it.
bool nameTaken(const std::string& path) {
    for (const char* suffix : {"", ".response.json", ".receipt.txt", ".error.txt"})
        if (platform::exists(path + suffix)) return true;
    return false;
}

// The first free name for the receipt in the target's folder, after `after` when given.
Expected<std::string> freeTarget(const std::string& target, const std::string& after = "") {
    const std::string dir = platform::dirName(target), name = platform::baseName(target);
    bool passed = after.empty();
    for (int n = 1; n < 10000; ++n) {
        const std::string path = platform::joinPath(dir, alternativeName(name, n));
        if (!passed) {
            passed = path == after;
            continue;
        }
        if (!nameTaken(path)) return path;
    }
    return Error(fmt::format("no free name for {} in {}", name, dir), ErrorKind::Exists);
}

// The answer at `path` holds this invoice.
bool answerHolds(const std::string& path, const std::string& invoice) {
    auto text = platform::readFile(path);
    if (!text) return false;
    auto doc = json::parse(*text);
    const json::Value* n = doc && doc->is_object() ? json::member(*doc, "invoiceNumber") : nullptr;
    return n && n->is_string() && n->get<std::string>() == invoice;
}

bool sourceIsTheReceipt(const Pending& p) { return digestOf(p.source) == p.inpDigest; }

// Removes the side files this repair wrote at its target (never those of a cut-off filing
// it was to complete, nor anyone else's).
void removeOwnSides(const Pending& p) {
    if (p.intoCutOffFiling) return;
    bool removed = false;
    for (const auto& [suffix, data] : p.sides)
        if (auto text = platform::readFile(p.target + suffix); text && *text == data)
            removed = platform::removeFile(p.target + suffix).ok() || removed;
    // Gone for good before the record names another place: a power cut must not bring
    // them back as an answer without its receipt.
    if (removed) platform::syncMoves(platform::dirName(p.target), platform::dirName(p.target));
}

bool journalHolds(const std::string& baseDir, const FilingEntry& e) {
    bool found = false;
    (void)forEachFiling(baseDir, [&](const FilingEntry& line) {
        found = line.outcome == Outcome::Archived && line.name == e.name && line.dir == e.dir && line.invoice == e.invoice;
        return !found;
    });
    return found;
}

// Takes every step that is not taken yet, from whatever state a crash left. `resumed`: the
// record was found at a start, so the journal may hold the line already.
Expected<std::string> carryOut(const std::string& baseDir, Pending p, bool resumed) {
    const std::string record = pendingPath(baseDir);
    const auto undo = [&](Error why) -> Error {
        removeOwnSides(p);
        (void)platform::removeFile(record);
        return why;
    };
    // Until the INP file is at the target, beside the answer.
    for (int tries = 0;; ++tries) {
        if (tries >= 100) return undo(Error("no free name for " + platform::baseName(p.source), ErrorKind::Exists));
        const bool atTarget = digestOf(p.target) == p.inpDigest;
        const bool atSource = sourceIsTheReceipt(p);
        if (atTarget && !atSource) break;  // moved
        if (!atSource)
            return undo(Error(fmt::format("{} is no longer in the error directory", platform::baseName(p.source)),
                              ErrorKind::NotFound));
        // The target's name is this repair's when nothing is there but its own side files
        // (or, completing a cut-off filing, the answer of the invoice).
        bool taken = platform::exists(p.target);
        const bool answerThere = p.intoCutOffFiling && answerHolds(p.target + p.sides.front().first, p.invoice);
        for (const auto& [suffix, data] : p.sides) {
            if (taken) break;
            const std::string path = p.target + suffix;
            if (platform::exists(path)) {
                auto text = platform::readFile(path);
                taken = !answerThere && !(text && *text == data);
                continue;
            }
            auto w = platform::writeNewFile(path, data);
            if (!w) {
                if (w.error().kind() == ErrorKind::Exists) {
                    taken = true;
                    continue;
                }
                return undo(w.error().wrap("cannot write " + path + ": "));
            }
            KVX_FAILPOINT("repair.side-written");
        }
        if (!taken) {
            auto moved = platform::renameNoReplace(p.source, p.target);
            if (moved) {
                KVX_FAILPOINT("repair.moved");
                break;
            }
            if (moved.error().kind() == ErrorKind::NotFound) continue;  // gone: undone above
            if (moved.error().kind() != ErrorKind::Exists) return undo(moved.error().wrap("cannot move: "));
        }
        // Someone else's filing has the name: the next free one, the record first.
        removeOwnSides(p);
        auto next = freeTarget(p.target, p.target);
        if (!next) return undo(next.error());
        p.target = *next;
        p.intoCutOffFiling = false;
        if (auto w = platform::writeFileAtomic(record, recordOf(p)); !w) return undo(w.error());
    }
    // Archived. Side files a power cut could not take are there; write any that are not.
    for (const auto& [suffix, data] : p.sides)
        if (!platform::exists(p.target + suffix)) (void)platform::writeNewFile(p.target + suffix, data);
    // The reason file stays behind as the record of the failure, under a name of its own;
    // only the receipt's own (a later filing may have given the name to another).
    const std::string reason = p.source + ".error.txt";
    if (!p.reasonDigest.empty() && digestOf(reason) == p.reasonDigest) {
        auto kept = placeUnderFreeName(platform::dirName(p.source),
                                       platform::baseName(p.source) + std::string(kRepairedSuffix), {},
                                       [&](const std::string& path) { return platform::renameNoReplace(reason, path); });
        if (!kept) return kept.error().wrap("archived as " + p.target + ", but its reason file cannot be renamed: ");
        KVX_FAILPOINT("repair.reason-set-aside");
    }
    p.entry.name = platform::baseName(p.target);
    p.entry.dir = platform::dirName(p.target);
    if (!resumed || !journalHolds(baseDir, p.entry)) {
        if (auto w = appendFiling(journalPath(baseDir), p.entry); !w)
            return w.error().wrap("archived as " + p.target + ", but the filing journal's line cannot be written: ");
        KVX_FAILPOINT("repair.journaled");
    }
    (void)platform::removeFile(record);
    return p.target;
}

}  // namespace

Expected<std::string> fileRepair(const std::string& baseDir, const Repair& repair) {
    if (repair.sides.empty()) return Error("a repair needs the answer");
    Pending p;
    p.source = repair.source;
    p.invoice = repair.invoice;
    p.sides = repair.sides;
    p.entry = repair.entry;
    p.entry.name = platform::baseName(repair.source);  // the target's once archived
    p.intoCutOffFiling = repair.intoCutOffFiling;
    auto digest = digestOf(repair.source);
    if (!digest)
        return Error(fmt::format("{} is no longer in the error directory", platform::baseName(repair.source)),
                     ErrorKind::NotFound);
    p.inpDigest = *digest;
    if (auto reason = digestOf(repair.source + ".error.txt")) p.reasonDigest = *reason;
    if (auto made = platform::createDirs(platform::dirName(repair.target)); !made) return made.error();
    if (repair.intoCutOffFiling) {
        p.target = repair.target;
    } else {
        auto free = nameTaken(repair.target) ? freeTarget(repair.target) : Expected<std::string>(repair.target);
        if (!free) return free.error();
        p.target = *free;
    }
    if (auto w = platform::writeFileAtomic(pendingPath(baseDir), recordOf(p)); !w)
        return w.error().wrap("cannot write the record of the repair: ");
    KVX_FAILPOINT("repair.pending-written");
    return carryOut(baseDir, std::move(p), false);
}

Expected<std::optional<ResumedRepair>> resumeRepair(const std::string& baseDir) {
    auto p = readPending(pendingPath(baseDir));
    if (!p) {
        if (p.error().kind() == ErrorKind::NotFound) return std::optional<ResumedRepair>();
        return p.error();
    }
    ResumedRepair r;
    r.name = platform::baseName(p->source);
    r.invoice = p->invoice;
    auto done = carryOut(baseDir, *p, true);
    if (done) r.archived = *done;
    else if (done.error().kind() == ErrorKind::NotFound) r.why = done.error().text();
    else r.error = done.error().text();
    return std::optional<ResumedRepair>(std::move(r));
}

std::string resumedRepairText(const ResumedRepair& r) {
    if (!r.error.empty()) return reasonText<ReasonId::RepairNotFinished>(r.name, r.error);
    if (r.archived.empty()) return reasonText<ReasonId::RepairUndone>(r.name, r.why);
    return reasonText<ReasonId::RepairCompleted>(r.name, r.archived, r.invoice);
}

void resumeRepairAtStart(const std::string& baseDir, const std::string& errorDir, Logger& log) {
    const std::string record = pendingPath(baseDir);
    if (!platform::exists(record)) return;
    // A repair that runs now finishes its own.
    auto lock = platform::lockFolder(platform::joinPath(errorDir, kRepairLockName));
    if (!lock) return;
    auto r = resumeRepair(baseDir);
    if (!r) log.print(reasonText<ReasonId::RepairNotFinished>(record, r.error().text()));
    else if (*r) log.print(resumedRepairText(**r));
}

}  // namespace kvx::filings
