// Finding INP files: the inbox watcher, the backup poller and the start-up pass, each of
// which hands what it finds to the file flow.
#include <unordered_map>

#include "agent/agent.h"
#include "common/stop_wait.h"
#include "platform/fs.h"

namespace kvx {

bool Agent::stopping() const {
    auto t = runToken();
    return t && t->stop_requested();
}

Expected<void> Agent::startFileMonitoring() {
    auto created = platform::makeFileWatcher();
    if (!created) return created.error();
    auto stop = runToken().value_or(std::stop_token{});
    {
        std::lock_guard lk(runMutex_);
        watcher_ = std::move(created).value();
    }
    platform::FileWatcher* watcher = watcher_.get();

    auto cfg = config();
    if (auto r = watcher->add(cfg->WatchDir); !r) {
        watcher->close();
        return r.error();
    }
    {
        std::lock_guard lk(runMutex_);
        activities_.emplace_back([this, watcher, stop] {
            // Events wait in the watcher's queue until the start-up pass has queued the
            // files that were there first; a file in both is claimed by one dispatch.
            waitStartupQueued(stop);
            while (true) {
                auto res = watcher->next(stop);
                if (res.type == platform::WatchResult::Error) {
                    log().printf("Watcher error: {}", res.error);
                    continue;
                }
                if (res.type != platform::WatchResult::Event) break;
                const std::string& path = res.event.path;
                if (!isInpPath(path) || isFdis(path)) continue;
                if (res.event.kinds & (platform::kCreate | platform::kWrite)) {
                    log().printf("Detected new file: {}", platform::baseName(path));
                    flow_->dispatch(path);
                }
            }
            watcher->close();
        });
    }
    log().printf("Monitoring directory: {}", cfg->WatchDir);
    {
        std::lock_guard lk(runMutex_);
        activities_.emplace_back([this, stop] { periodicScan(stop); });
    }
    return {};
}

void Agent::markStartupQueued() {
    {
        std::lock_guard lk(startupMu_);
        startupQueued_ = true;
    }
    startupCv_.notify_all();
}

void Agent::waitStartupQueued(std::stop_token stop) {
    std::unique_lock lk(startupMu_);
    waitOrStopped(startupCv_, lk, stop, [&] { return startupQueued_; });
}

void Agent::periodicScan(std::stop_token stop) {
    int seconds = config()->PollInterval;
    if (seconds <= 0) {
        log().printf("WARNING: PollInterval {} is not positive, using 60 seconds", seconds);
        seconds = 60;
    }
    const auto period = std::chrono::nanoseconds(timings().second) * seconds;
    // Files the poller has dispatched, with the modification time it saw then. A file that
    // is not yet old enough is left out, so that a later scan dispatches it once it is.
    std::unordered_map<std::string, platform::TimePoint> seen;

    auto next = std::chrono::steady_clock::now() + period;
    while (true) {
        if (sleepUnlessStopped(stop, next - std::chrono::steady_clock::now())) return;
        next += period;
        // Files kept in the processing directory to be tried again go first: they came first.
        for (const auto& path : flow_->takeRetries()) flow_->dispatch(path);
        for (const auto& path : flow_->inArrivalOrder(listInpFiles(config()->WatchDir))) {
            if (isFdis(path)) continue;
            auto info = platform::stat(path);
            if (!info) continue;
            auto it = seen.find(path);
            if (it != seen.end() && info->modified <= it->second) continue;
            if (now() - info->modified <= timings().pollerMinAge) continue;
            seen[path] = info->modified;
            log().printf("Periodic scan found file: {}", platform::baseName(path));
            flow_->dispatch(path);
        }
    }
}

void Agent::processExistingFiles() {
    // What the start sent back from the processing directory first, in the order it arrived;
    // then the files that were never claimed, as listed.
    auto files = flow_->inArrivalOrder(listInpFiles(config()->WatchDir));
    if (files.empty()) return;
    log().printf("Found {} existing files to process", files.size());
    auto stop = runToken().value_or(std::stop_token{});
    for (const auto& path : files) {
        if (isFdis(path)) continue;
        // Once the agent stops, the rest stays in the inbox for the next start.
        if (stop.stop_requested()) return;
        // The pipeline paces the terminal: the pass queues the whole listing at once.
        flow_->dispatch(path);
    }
}

}  // namespace kvx
