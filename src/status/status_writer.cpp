
/*
 * Keeps the agent's status record and writes it to status.json, on each state change and at a
 * fixed interval. One mutex covers both the record and the file writes made here, while the
 * counters live outside the record and are copied in at each write.
 */
#include "agent/agent.h"
#include "common/stop_wait.h"
#include "platform/fs.h"

namespace kvx {

std::string Agent::statusPath() const { return platform::joinPath(baseDir(), "status.json"); }

// Caller holds statusMutex_. The file is replaced in one step so that a monitoring tool
// never reads a half-written record; a failed write is ignored.
static void writeStatusFile(const std::string& path, StatusRecord& rec, std::int64_t processed,
                            std::int64_t errors, std::int32_t current) {
    rec.FilesProcessed = processed;
    rec.FilesError = errors;
    rec.CurrentlyProcessing = current;
    (void)platform::writeFileAtomic(path, statusJson(rec));
}

void Agent::updateStatus(const std::string& state, const std::string& fileName) {
    std::lock_guard lk(statusMutex_);
    status_.Status = state;
    // An empty name changes the state alone; the last file and its time stay as they were.
    if (!fileName.empty()) {
        status_.LastProcessed = fileName;
        status_.LastProcessedTime = now();
    }
    writeStatusFile(statusPath(), status_, filesProcessed_.load(), filesError_.load(),
                    currentlyProcessing_.load());
}

void Agent::updateStatusPeriodically(std::stop_token stop) {
    // Waits first, so the first periodic write comes one interval after the start, and a stop ends
    // the loop without another write.
    while (!sleepUnlessStopped(stop, timings().statusInterval)) {
        std::lock_guard slk(statusMutex_);
        writeStatusFile(statusPath(), status_, filesProcessed_.load(), filesError_.load(),
                        currentlyProcessing_.load());
    }
}

StatusRecord Agent::statusSnapshot() const {
    std::lock_guard lk(statusMutex_);
    StatusRecord r = status_;
    // The record's own counts date from the last write, so the copy gets current ones.
    r.FilesProcessed = filesProcessed_.load();
    r.FilesError = filesError_.load();
    r.CurrentlyProcessing = currentlyProcessing_.load();
    return r;
}

void Agent::setConfigLoaded(platform::TimePoint t) {
    std::lock_guard lk(statusMutex_);
    // Changes memory only; the file shows it at the next write.
    status_.ConfigLoaded = t;
}

}  // namespace kvx
