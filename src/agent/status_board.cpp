#include "agent/status_board.h"

#include "common/stop_wait.h"
#include "common/version.h"
#include "platform/fs.h"

namespace kvx {

StatusBoard::StatusBoard(StatusBoardDeps deps) : deps_(std::move(deps)) {
    status_.Version = kVersion;
    status_.Status = "initializing";
    status_.StartTime = deps_.clock();
}

void StatusBoard::updateStatus(const std::string& state, const std::string& fileName) {
    std::uint64_t version;
    {
        std::lock_guard lk(statusMutex_);
        status_.Status = state;
        if (!fileName.empty()) {
            status_.LastProcessed = fileName;
            status_.LastProcessedTime = deps_.clock();
        }
        version = ++statusVersion_;
    }
    // The last state of a clean run is what the file shows after the process is gone, so
    // that one goes to disk before Stop returns.
    publishStatus(version, state == "stopped");
    // What waits goes with it: at once when the state changes, else now and then.
    deps_.backlog->publishBacklog(fileName.empty());
}

// Callers that change the record at the same time share writes: while one write is under
// way, later changes pile up, and the next writer publishes all of them with one snapshot.
// A burst of archived files thus costs a few writes instead of one each, and every caller
// still returns only once the file holds its change (or a later record). The snapshot is
// taken under the status lock, so the file always holds one consistent record; the file
// lock keeps writers from interleaving and the versions in the file from going backwards.
void StatusBoard::publishStatus(std::uint64_t version, bool durable) {
    std::lock_guard fileLock(statusFileMutex_);
    if (statusWritten_ >= version && !durable) return;
    std::string text;
    std::uint64_t snapshot;
    {
        std::lock_guard lk(statusMutex_);
        status_.FilesProcessed = filesProcessed_.load();
        status_.FilesError = filesError_.load();
        status_.CurrentlyProcessing = deps_.currentlyProcessing();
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

void StatusBoard::updateStatusPeriodically(std::stop_token stop) {
    while (!sleepUnlessStopped(stop, deps_.interval)) {
        std::uint64_t version;
        {
            std::lock_guard lk(statusMutex_);
            version = ++statusVersion_;
        }
        publishStatus(version, false);
        deps_.backlog->publishBacklog(true);
    }
}

StatusRecord StatusBoard::statusSnapshot() const {
    std::lock_guard lk(statusMutex_);
    StatusRecord r = status_;
    r.FilesProcessed = filesProcessed_.load();
    r.FilesError = filesError_.load();
    r.CurrentlyProcessing = deps_.currentlyProcessing();
    return r;
}

void StatusBoard::setConfigLoaded(platform::TimePoint t) {
    std::lock_guard lk(statusMutex_);
    status_.ConfigLoaded = t;
}

void StatusBoard::archived(const std::string& name) {
    filesProcessed_.fetch_add(1);
    updateStatus("running", name);
}

void StatusBoard::failed(const std::string& reason) {
    filesError_.fetch_add(1);
    deps_.backlog->countRefusal(reason);
    std::lock_guard lk(statusMutex_);
    status_.LastError = reason;
}

void StatusBoard::waiting(const std::string& reason) {
    std::lock_guard lk(statusMutex_);
    status_.LastError = reason;
}

}  // namespace kvx
