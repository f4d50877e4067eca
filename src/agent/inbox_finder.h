// Finding INP files: the inbox watcher, the backup poller and the start-up pass, each of
// which hands what it finds to the file flow. The watcher's dispatches wait at the start-up
// gate until the start-up pass has queued its listing (or there is none), so that the files
// already in the inbox at the start reach the terminal before those that arrive afterwards.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

#include "agent/gate.h"
#include "common/expected.h"
#include "config/config.h"
#include "intake/flow.h"
#include "platform/clock.h"
#include "platform/watcher.h"
#include "status/log.h"

namespace kvx {

/// Runs `activity` on a thread of the agent's run, joined when the run stops.
using StartActivity = std::function<void(std::function<void()> activity)>;

/// What the finder works with.
struct InboxFinderDeps {
    std::function<std::shared_ptr<const Config>()> config;
    std::shared_ptr<Logger> log;
    FileFlow* flow = nullptr;
    Clock clock = systemNow;
    /// Unit of PollInterval.
    std::chrono::milliseconds second{1000};
    /// How old an inbox file must be (by its modification time) before the poller takes it.
    std::chrono::milliseconds pollerMinAge{2000};
};

class InboxFinder {
public:
    explicit InboxFinder(InboxFinderDeps deps);

    /// Starts the inbox watcher (it dispatches new or written INP files other than FDIS.INP,
    /// once the start-up gate is open) and the periodic scan, each with `start`. Fails with
    /// the watcher's error when WatchDir cannot be watched; nothing is started then.
    Expected<void> startFileMonitoring(std::stop_token stop, const StartActivity& start);
    /// Every PollInterval seconds (60 when not positive) until the stop: dispatches the files
    /// put off for later, then inbox files older than pollerMinAge not dispatched unchanged yet.
    void periodicScan(std::stop_token stop);
    /// Dispatches the INP files in the inbox at the start (other than FDIS.INP), in
    /// listInpFiles order; once the run stops, the rest stays in the inbox.
    void processExistingFiles(std::stop_token stop);
    /// Opens the start-up gate: the start-up pass has queued its listing, or there is none.
    void markStartupQueued() { startupQueued_.open(); }
    /// Wakes the wait at the start-up gate after a stop was requested.
    void wake() { startupQueued_.wake(); }

private:
    /// The watcher's loop until the stop or its end; closes the watcher.
    void watchInbox(std::stop_token stop, platform::FileWatcher& watcher);
    Logger& log() const { return *deps_.log; }

    const InboxFinderDeps deps_;
    std::unique_ptr<platform::FileWatcher> watcher_;  // set once, before its thread starts
    Gate startupQueued_;
};

}  // namespace kvx
