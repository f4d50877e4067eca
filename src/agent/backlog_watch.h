// What waits, at a glance: backlog.json beside status.json, and the warnings of the
// watchdog (a receipt that waits too long or an outcome left unknown, a volume short of
// space) in the log and the event log, each once when it starts and once when it clears;
// and the count of today's refused receipts that backlog.json shows.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/clock.h"
#include "status/log.h"
#include "status/status.h"

namespace kvx {

/// What the watch reads: the settings, the clock and what the file flow knows.
struct BacklogWatchDeps {
    std::function<std::shared_ptr<const Config>()> config;
    std::shared_ptr<Logger> log;
    Clock clock = systemNow;
    /// backlog.json beside config.ini.
    std::string path;
    /// The files whose outcome is unknown and waits for the operator.
    std::function<std::vector<std::string>()> unknownOutcomeNames;
    /// Since when receipts wait for the terminal, or nothing.
    std::function<std::optional<platform::TimePoint>()> waitingForTerminalSince;
};

class BacklogWatch {
public:
    explicit BacklogWatch(BacklogWatchDeps deps);

    /// backlog.json beside config.ini.
    const std::string& backlogPath() const { return deps_.path; }
    /// What waits now: the INP files in the inbox and the processing directory (the oldest
    /// one's arrival), the outcomes left unknown, the wait for the terminal, the free space.
    BacklogRecord backlogSnapshot() const;
    /// Writes backlog.json (at most once a second unless `force`) and raises or clears the
    /// watchdog's warnings: receipts waiting longer than WaitWarningSeconds or an outcome
    /// left unknown; free space below MinFreeSpaceMB on the archive's or the processing
    /// directory's volume.
    void publishBacklog(bool force = false);
    /// The waiting_for_terminal_since that the last run left in backlog.json, if any.
    std::optional<platform::TimePoint> lastWaitingForTerminalSince() const;

    /// A reason filed now that refuses a receipt ("Parse error: ...") is counted for the
    /// local day; other reasons are not.
    void countRefusal(const std::string& reason);
    /// Receipts filed with a translation's refusal since local midnight.
    std::int64_t refusedToday() const;
    /// Counts the refusals already filed today (the reason files of today's error folder,
    /// those requeued since included), so that a restart does not start the day again at 0.
    /// Called by the run before anything is filed.
    void countTodaysRefusals();

private:
    platform::TimePoint now() const { return deps_.clock(); }
    Logger& log() const { return *deps_.log; }

    const BacklogWatchDeps deps_;

    std::mutex backlogMu_;  // one publication of backlog.json at a time; guards what follows
    std::optional<std::chrono::steady_clock::time_point> lastBacklog_;
    bool warnedWaiting_ = false;
    bool warnedArchiveSpace_ = false;
    bool warnedProcessingSpace_ = false;

    mutable std::mutex refusedMu_;  // guards the day's count
    std::string refusedDay_;        // dateText of the day counted
    std::int64_t refused_ = 0;
};

}  // namespace kvx
