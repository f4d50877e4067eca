// The status board: the status record that status.json shows to monitoring tools, its
// counters, and the writes of the file (on every change, and every statusInterval). What
// the file flow reports (FlowStatus) lands here; backlog.json goes out with each write.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>

#include "agent/backlog_watch.h"
#include "intake/flow.h"
#include "platform/clock.h"
#include "status/log.h"
#include "status/status.h"

namespace kvx {

/// What the board works with.
struct StatusBoardDeps {
    /// status.json beside config.ini.
    std::string path;
    Clock clock = systemNow;
    /// How often the status writer rewrites the file.
    std::chrono::milliseconds interval{10000};
    /// Files claimed and not yet filed or left (CurrentlyProcessing).
    std::function<int()> currentlyProcessing;
    /// Published with the status: at once when the state changes, else now and then.
    BacklogWatch* backlog = nullptr;
};

class StatusBoard : public FlowStatus {
public:
    /// Status "initializing", started now; writes nothing.
    explicit StatusBoard(StatusBoardDeps deps);

    /// Sets the state (and the last processed file when `fileName` is not empty) and returns
    /// once status.json holds it or a later record; "stopped" is synced to disk. A failed
    /// write is not reported: the next change writes the file again.
    void updateStatus(const std::string& state, const std::string& fileName);
    /// Rewrites status.json with the current counters every interval until the stop.
    void updateStatusPeriodically(std::stop_token stop);
    /// A copy of the status record with the current counters; writes nothing.
    StatusRecord statusSnapshot() const;
    /// Records when the configuration was last loaded; written with the next status change.
    void setConfigLoaded(platform::TimePoint t);
    /// status.json beside config.ini.
    const std::string& statusPath() const { return deps_.path; }

    // What the file flow tells the status record.
    void archived(const std::string& name) override;
    void failed(const std::string& reason) override;
    void waiting(const std::string& reason) override;

private:
    friend class AgentTestAccess;

    /// Writes the newest record unless the file already holds `version` or a later one (a
    /// durable write always goes, synced). A failed write is not reported.
    void publishStatus(std::uint64_t version, bool durable);

    const StatusBoardDeps deps_;
    StatusRecord status_;
    mutable std::mutex statusMutex_;
    std::uint64_t statusVersion_ = 0;   // raised by every change to publish; under statusMutex_
    std::mutex statusFileMutex_;        // one writer of status.json at a time
    std::uint64_t statusWritten_ = 0;   // version the file holds; under statusFileMutex_
    std::atomic<std::int64_t> filesProcessed_{0};
    std::atomic<std::int64_t> filesError_{0};
};

}  // namespace kvx
