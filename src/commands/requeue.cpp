#include "commands/requeue.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "commands/dated_folders.h"
#include "common/textfmt.h"
#include "intake/filing_journal.h"
#include "intake/naming.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "status/log.h"

namespace kvx::records {

namespace {

using filings::Cause;

// What the journal says of one filing into the error directory.
struct Filed {
    std::size_t order = 0;  // the line's place in the journal (the order written)
    Cause cause = Cause::Unknown;
    bool certainlyUnsigned = false;
};

// A receipt in a dated error folder and what to do with it.
struct Plan {
    std::string day;
    std::string name;
    std::optional<Filed> filed;
    bool move = false;
    std::string why;  // for a receipt that stays
};

// The causes after which the same receipt can succeed later.
bool passes(Cause c) {
    return c == Cause::NotReady || c == Cause::FileNotReady || c == Cause::NeverSent || c == Cause::PinRefused ||
           c == Cause::NotSigned || c == Cause::RefundLookupFailed;
}

std::string whyLeft(const Filed& f) {
    const std::string cause(filings::causeText(f.cause));
    switch (f.cause) {
    case Cause::Refused:
    case Cause::ParseError:
    case Cause::NotAReceipt:
    case Cause::ServerError:
        return fmt::format("{}: it would fail again; mend the cause before dropping it into the inbox", cause);
    case Cause::Signed:
        return "signed: the terminal signed it; 'kvxagent reconcile --journal --repair' archives it";
    case Cause::Unknown:
        return "unknown: whether the terminal signed it is not known; check the terminal's journal first";
    default:
        return fmt::format("{}: not certain that the terminal did not sign it; check the terminal's journal first",
                           cause);
    }
}

void say(TextSink& out, const std::string& line) { out.write(line + "\n"); }

}  // namespace

Expected<RequeueOptions> parseRequeueArguments(const std::vector<std::string>& args) {
    RequeueOptions o;
    for (const auto& a : args) {
        if (a == "--dry-run") o.dryRun = true;
        else if (a.rfind("-", 0) == 0) return Error("unknown option " + a);
        else o.dates.push_back(a);
    }
    if (o.dates.size() > 2) return Error("at most two dates, FROM and TO");
    return o;
}

int runRequeue(const Config& cfg, const std::string& baseDir, const RequeueOptions& options, TextSink& out,
               TimePoint now) {
    const std::string today = dateText(platform::toLocal(now));
    auto range = rangeFromArguments(options.dates, today, DayRange{});
    if (!range) {
        say(out, "requeue: " + range.error().text());
        out.write(kRequeueUsage);
        return 2;
    }
    const std::string& errorRoot = cfg.ErrorDir;

    // Two requeues (or a requeue and a repair) never move the same file: the second waits
    // for nothing and says so.
    std::unique_ptr<platform::FolderLock> lock;
    if (!options.dryRun) {
        std::optional<long> holder;
        auto locked = platform::lockFolder(platform::joinPath(errorRoot, kRequeueLockName), &holder);
        if (!locked) {
            if (locked.error().kind() == ErrorKind::Exists)
                say(out, fmt::format("requeue: another requeue or repair{} is working on the error directory {}; "
                                     "try again when it has finished",
                                     holder ? fmt::format(" (process {})", *holder) : "", errorRoot));
            else
                say(out, "requeue: cannot lock the error directory: " + locked.error().text());
            return 2;
        }
        lock = std::move(*locked);
    }

    // The last filing written for each name in each dated folder of the range: what
    // happened last, whatever the times of the lines say (the agent's clock may have been
    // set back in between).
    std::map<std::string, Filed> journal;  // "<day>/<name>"
    std::size_t order = 0;
    auto read = filings::forEachFiling(baseDir, [&](const filings::FilingEntry& e) {
        ++order;
        if (e.outcome != filings::Outcome::Error) return true;
        const std::string day = platform::baseName(e.dir);
        if (!isDateText(day) || !range->contains(day)) return true;
        journal[day + "/" + e.name] = Filed{order, e.cause, e.certainlyUnsigned};
        return true;
    });
    if (!read) {
        say(out, "requeue: cannot read the filing journal: " + read.error().text());
        return 2;
    }
    for (const auto& bad : read->bad)
        say(out, fmt::format("warning: {} line {} is unreadable ({}), passed over", bad.file, bad.line, bad.error));

    std::vector<Plan> plans;
    for (const auto& day : datedFolders(errorRoot, *range)) {
        for (const auto& name : receiptsIn(platform::joinPath(errorRoot, day))) {
            Plan p{day, name, std::nullopt, false, ""};
            if (auto it = journal.find(day + "/" + name); it != journal.end()) p.filed = it->second;
            if (!p.filed) p.why = "filed before the filing journal existed: check the terminal's journal first";
            else if (passes(p.filed->cause) && p.filed->certainlyUnsigned) p.move = true;
            else p.why = whyLeft(*p.filed);
            plans.push_back(std::move(p));
        }
    }
    // Oldest filing first, in the order the journal was written; receipts the journal does
    // not know by folder and name.
    std::stable_sort(plans.begin(), plans.end(), [](const Plan& a, const Plan& b) {
        const std::size_t ta = a.filed ? a.filed->order : 0, tb = b.filed ? b.filed->order : 0;
        if (ta != tb) return ta < tb;
        if (a.day != b.day) return a.day < b.day;
        return a.name < b.name;
    });

    say(out, fmt::format("{}eceipts of the error directory {} ({}), oldest filing first:",
                         options.dryRun ? "Dry run: r" : "R", errorRoot.empty() ? "." : errorRoot,
                         range->from.empty() && range->to.empty() ? "every day"
                                                                  : fmt::format("{} to {}", range->from, range->to)));
    int moved = 0, left = 0;
    std::set<std::string> planned;  // inbox names a dry run has handed out
    for (const Plan& p : plans) {
        const std::string dir = platform::joinPath(errorRoot, p.day);
        const std::string shown = p.day + "/" + p.name;
        if (!p.move) {
            ++left;
            say(out, fmt::format("  left   {}: {}", shown, p.why));
            continue;
        }
        const std::string cause(filings::causeText(p.filed->cause));
        const std::string from = platform::joinPath(dir, p.name);
        if (options.dryRun) {
            auto target = placeUnderFreeName(
                cfg.WatchDir, p.name, [&](const std::string& path) { return planned.count(path) > 0; },
                [&](const std::string& path) -> Expected<void> {
                    if (platform::exists(path)) return Error("taken", ErrorKind::Exists);
                    return {};
                });
            planned.insert(target ? *target : "");
            ++moved;
            say(out, fmt::format("  would move {} ({}) to {}", shown, cause, target ? *target : "?"));
            continue;
        }
        // The reason file is set aside first: a receipt still here without it is moved by
        // the next requeue, never a reason file left without its receipt.
        const std::string reasonFile = from + ".error.txt";
        std::optional<std::string> setAside;
        if (platform::exists(reasonFile)) {
            auto r = placeUnderFreeName(dir, p.name + kRequeuedSuffix, {}, [&](const std::string& path) {
                return platform::renameNoReplace(reasonFile, path);
            });
            if (!r) {
                ++left;
                say(out, fmt::format("  left   {}: its reason file cannot be renamed: {}", shown, r.error().text()));
                continue;
            }
            setAside = *r;
        }
        auto target = moveToFreeName(from, cfg.WatchDir, p.name);
        if (!target) {
            if (setAside) (void)platform::renameNoReplace(*setAside, reasonFile);
            if (target.error().kind() == ErrorKind::NotFound) {
                say(out, fmt::format("  gone   {}: no longer in the error directory", shown));
                continue;
            }
            ++left;
            say(out, fmt::format("  left   {}: cannot be moved into the inbox: {}", shown, target.error().text()));
            continue;
        }
        ++moved;
        say(out, fmt::format("  moved  {} ({}) to {}", shown, cause, *target));
    }
    say(out, fmt::format("{} {}, {} left in the error directory.", options.dryRun ? "Would move" : "Moved", moved,
                         left));
    if (moved > 0)
        say(out, "A running agent takes the moved receipts in this order as they arrive; a stopped agent takes "
                 "them at its next start in the order of its start-up pass (the inbox's listing: *.inp, then "
                 "*.INP, each in byte order), not in this order.");
    return left == 0 ? 0 : 1;
}

}  // namespace kvx::records
