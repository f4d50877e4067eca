#include "agent/inbox_finder.h"

#include <unordered_map>

#include "common/stop_wait.h"
#include "platform/fs.h"

namespace kvx {

InboxFinder::InboxFinder(InboxFinderDeps deps) : deps_(std::move(deps)) {}

Expected<void> InboxFinder::startFileMonitoring(std::stop_token stop, const StartActivity& start) {
    auto created = platform::makeFileWatcher();
    if (!created) return created.error();
    watcher_ = std::move(created).value();
    platform::FileWatcher* watcher = watcher_.get();

    auto cfg = deps_.config();
    if (auto r = watcher->add(cfg->WatchDir); !r) {
        watcher->close();
        return r.error();
    }
    start([this, watcher, stop] { watchInbox(stop, *watcher); });
    log().printf("Monitoring directory: {}", cfg->WatchDir);
    start([this, stop] { periodicScan(stop); });
    return {};
}

void InboxFinder::watchInbox(std::stop_token stop, platform::FileWatcher& watcher) {
    // Events wait in the watcher's queue until the start-up pass has queued the files that
    // were there first; a file in both is claimed by one dispatch.
    startupQueued_.wait(stop);
    while (true) {
        auto res = watcher.next(stop);
        if (res.type == platform::WatchResult::Error) {
            log().printf("Watcher error: {}", res.error);
            continue;
        }
        if (res.type != platform::WatchResult::Event) break;
        const std::string& path = res.event.path;
        if (!isInpPath(path) || isFdis(path)) continue;
        if (res.event.kinds & (platform::kCreate | platform::kWrite)) {
            log().printf("Detected new file: {}", platform::baseName(path));
            deps_.flow->dispatch(path);
        }
    }
    watcher.close();
}

void InboxFinder::periodicScan(std::stop_token stop) {
    int seconds = deps_.config()->PollInterval;
    if (seconds <= 0) {
        log().printf("WARNING: PollInterval {} is not positive, using 60 seconds", seconds);
        seconds = 60;
    }
    const auto period = std::chrono::nanoseconds(deps_.second) * seconds;
    FileFlow& flow = *deps_.flow;
    // Files the poller has dispatched, with the modification time it saw then. A file that
    // is not yet old enough is left out, so that a later scan dispatches it once it is.
    std::unordered_map<std::string, platform::TimePoint> seen;

    auto next = std::chrono::steady_clock::now() + period;
    while (true) {
        if (sleepUnlessStopped(stop, next - std::chrono::steady_clock::now())) return;
        next += period;
        // Files kept in the processing directory to be tried again go first: they came first.
        for (const auto& path : flow.takeRetries()) flow.dispatch(path);
        for (const auto& path : flow.inArrivalOrder(listInpFiles(deps_.config()->WatchDir))) {
            if (isFdis(path)) continue;
            auto info = platform::stat(path);
            if (!info) continue;
            auto it = seen.find(path);
            if (it != seen.end() && info->modified <= it->second) continue;
            if (deps_.clock() - info->modified <= deps_.pollerMinAge) continue;
            seen[path] = info->modified;
            log().printf("Periodic scan found file: {}", platform::baseName(path));
            flow.dispatch(path);
        }
    }
}

void InboxFinder::processExistingFiles(std::stop_token stop) {
    // What the start sent back from the processing directory first, in the order it arrived;
    // then the files that were never claimed, as listed.
    auto files = deps_.flow->inArrivalOrder(listInpFiles(deps_.config()->WatchDir));
    if (files.empty()) return;
    log().printf("Found {} existing files to process", files.size());
    for (const auto& path : files) {
        if (isFdis(path)) continue;
        // Once the run stops, the rest stays in the inbox for the next start.
        if (stop.stop_requested()) return;
        // The pipeline paces the terminal: the pass queues the whole listing at once.
        deps_.flow->dispatch(path);
    }
}

}  // namespace kvx
