#include "agent/agent.h"
#include "common/stop_wait.h"
#include "platform/fs.h"

namespace kvx {

std::string Agent::statusPath() const { return platform::joinPath(baseDir(), "status.json"); }

void Agent::updateStatus(const std::string& state, const std::string& fileName) {
    std::uint64_t version;
    {
        std::lock_guard lk(statusMutex_);
        status_.Status = state;
        if (!fileName.empty()) {
            status_.LastProcessed = fileName;
            status_.LastProcessedTime = now();
        }
        version = ++statusVersion_;
    }
    // The last state of a clean run is what the file shows after the process is gone, so
    // that one goes to disk before Stop returns.
    publishStatus(version, state == "stopped");
    // What waits goes with it: at once when the state changes, else now and then.
    publishBacklog(fileName.empty());
}

// Callers that change the record at the same time share writes: while one write is under
// way, later changes pile up, and the next writer publishes all of them with one snapshot.
// A burst of archived files thus costs a few writes instead of one each, and every caller
// still returns only once the file holds its change (or a later record). The snapshot is
// taken under the status lock, so the file always holds one consistent record; the file
// lock keeps writers from interleaving and the versions in the file from going backwards.
void Agent::publishStatus(std::uint64_t version, bool durable) {
    std::lock_guard fileLock(statusFileMutex_);
    if (statusWritten_ >= version && !durable) return;
    std::string text;
    std::uint64_t snapshot;
    {
        std::lock_guard lk(statusMutex_);
        status_.FilesProcessed = filesProcessed_.load();
        status_.FilesError = filesError_.load();
        status_.CurrentlyProcessing = flow_->currentlyProcessing();
        text = statusJson(status_);
        snapshot = statusVersion_;
    }
    // Replaced in one step, so a monitoring tool never reads a half-written record. The
    // file only mirrors this record, so the rewrites do not wait for the disk; a failed
    // write is not reported, and the next change writes the file again instead of taking
    // it for written.
    const std::string path = statusPath();
    if (durable ? platform::writeFileAtomic(path, text) : platform::writeFileAtomicNoSync(path, text))
        statusWritten_ = snapshot;
}

void Agent::updateStatusPeriodically(std::stop_token stop) {
    while (!sleepUnlessStopped(stop, timings().statusInterval)) {
        std::uint64_t version;
        {
            std::lock_guard lk(statusMutex_);
            version = ++statusVersion_;
        }
        publishStatus(version, false);
        publishBacklog(true);
    }
}

StatusRecord Agent::statusSnapshot() const {
    std::lock_guard lk(statusMutex_);
    StatusRecord r = status_;
    r.FilesProcessed = filesProcessed_.load();
    r.FilesError = filesError_.load();
    r.CurrentlyProcessing = flow_->currentlyProcessing();
    return r;
}

void Agent::setConfigLoaded(platform::TimePoint t) {
    std::lock_guard lk(statusMutex_);
    status_.ConfigLoaded = t;
}

}  // namespace kvx
