// "kvxagent requeue": puts receipts that failed for a passing reason, and that the
// terminal certainly did not sign, back into the inbox, oldest first; everything else is
// listed and left where it is.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"
#include "intake/repair.h"
#include "platform/clock.h"

namespace kvx {
class TextSink;
}

namespace kvx::records {

inline constexpr const char* kRequeueUsage =
    "Usage: kvxagent requeue [FROM [TO]] [--dry-run]\n"
    "  Moves the receipts of the dated error folders from FROM to TO (YYYY-MM-DD; FROM alone:\n"
    "  that day to today; none: every dated error folder) back into the inbox, oldest filing\n"
    "  first, when the filing journal shows that the terminal did not sign them and that they\n"
    "  failed for a reason that passes (terminal not ready, file not ready, never sent, PIN\n"
    "  refused, not signed). Lists and leaves the others. --dry-run moves nothing.\n"
    "  Exit code: 0 nothing left behind, 1 something left behind, 2 could not run.\n";

/// The name of the lock at the error directory's root that requeue and reconcile --repair
/// hold while they move filed receipts.
inline constexpr std::string_view kRequeueLockName = filings::kRepairLockName;

/// The suffix the reason file of a requeued receipt is renamed to ("R1.INP.requeued.txt").
inline constexpr const char* kRequeuedSuffix = ".requeued.txt";

struct RequeueOptions {
    std::vector<std::string> dates;  // none, FROM, or FROM and TO
    bool dryRun = false;
};

/// Reads the command's arguments (those after "requeue"); fails with what is wrong.
Expected<RequeueOptions> parseRequeueArguments(const std::vector<std::string>& args);

/// Runs the command: `baseDir` is the folder of config.ini (the filing journal's), `now`
/// gives today. Writes its lines to `out`. Returns the exit code.
int runRequeue(const Config& cfg, const std::string& baseDir, const RequeueOptions& options, TextSink& out,
               TimePoint now);

}  // namespace kvx::records
