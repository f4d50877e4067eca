// The Agent: the wiring of the running system. It holds the configuration and its reload and
// the run: it makes the parts, starts and stops the activities (the inbox finder's watcher,
// poller and start-up pass, the configuration watcher, the status writer) and joins them.
// The parts do the work and hold the state of their own: the terminal client
// (terminal/client.h), the file flow (intake/flow.h), the status board, the backlog watch,
// the portal reports and the inbox finder (agent/). The operator's commands need no Agent
// (commands/command_table.h).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>

#include "agent/backlog_watch.h"
#include "agent/gate.h"
#include "agent/inbox_finder.h"
#include "agent/run_threads.h"
#include "agent/status_board.h"
#include "agent/telemetry.h"
#include "config/config.h"
#include "intake/flow.h"
#include "platform/http.h"
#include "platform/lock.h"
#include "platform/service.h"
#include "platform/watcher.h"
#include "status/log.h"
#include "terminal/client.h"

namespace kvx {

/// Fixed waits of the agent; tests shorten them, the product uses the defaults.
struct AgentTimings {
    std::chrono::milliseconds statusInterval{10000};
    std::chrono::milliseconds stopWait{30000};
    std::chrono::milliseconds pollerMinAge{2000};
    /// Unit of PollInterval.
    std::chrono::milliseconds second{1000};
    /// How long config.ini must keep its size and times before a change is read.
    std::chrono::milliseconds configSettle{1000};
    /// The file flow's waits.
    FlowTimings flow;
};

/// What the agent talks to; tests substitute memory sinks and a fake clock.
struct AgentDeps {
    std::shared_ptr<Logger> log;            // the log writer
    std::shared_ptr<Logger> stderrLog;      // the standard-error logger (config warnings)
    std::shared_ptr<TextSink> console;      // standard output of console lines
    std::shared_ptr<platform::HttpClient> client;
    Clock clock = systemNow;
    AgentTimings timings;
    /// The maker's portal; one that does nothing when none is given.
    std::shared_ptr<TelemetrySink> telemetry;
};

class Agent : public platform::ServiceHandler {
public:
    /// Holds the configuration and status "initializing"; starts nothing. Missing deps get
    /// defaults: standard output, a standard-error logger and a portal sink that does nothing.
    Agent(std::string configPath, std::shared_ptr<const Config> config, AgentDeps deps);
    /// Stops a run still going (tests drop running agents) and joins every thread, those a
    /// stop gave up waiting for included; writes no final status.
    ~Agent() override;

    /// The current configuration record (shared side of the configuration lock).
    std::shared_ptr<const Config> config() const;
    /// The run context when the agent runs; none before Start.
    std::optional<std::stop_token> runToken() const;
    /// The status record and status.json.
    StatusBoard& statusBoard() { return *board_; }
    /// The file flow.
    FileFlow& flow() { return *flow_; }

    // --- lifecycle (agent.cpp) --------------------------------------------------------
    /// Starts `run` on a thread of its own and returns at once; a second call does nothing.
    void Start() override;
    /// Requests the stop, waits up to stopWait for files at a terminal or being filed (queued
    /// files stay in the inbox or the processing directory), then writes "stopped" to disk.
    void Stop() override;
    /// The run: directories, config watcher, recovery, file flow, start-up pass, inbox
    /// monitoring; then "running" until the stop. A monitoring that cannot start is fatal:
    /// logged ("Failed to start file monitoring: ") and the process exits.
    void run(std::stop_token stop);
    /// Waits until run has written "running"; false when the limit passed first (tests).
    bool waitRunning(std::chrono::milliseconds limit);
    /// The lock file in the processing directory that keeps a second agent off the folders.
    static constexpr const char* kLockName = ".kvxagent.lock";
    /// Takes that lock for the whole run. Held by another agent: the event log and the log
    /// hear why (naming the directory and, when known, the holder's process ID) and the
    /// process ends with exit code 1. A lock that cannot be made at all is only a warning.
    void lockFolders(const Config& cfg);

    // --- configuration reload (reload.cpp) --------------------------------------------
    /// Reads config.ini and puts it in force. A file that does not load leaves the running
    /// settings in force (logged, event 1300). A changed ProcessingDir takes effect at the
    /// next start: the new record keeps the running one, and the log says so.
    void reloadConfig();

private:
    /// Creates the watcher on config.ini; nothing when that fails (logged). The agent arms it
    /// before it reports "running", so that no edit after that moment is missed.
    std::unique_ptr<platform::FileWatcher> armConfigWatcher();
    /// Until the stop, reloads config.ini after each change (a write, or a file moved onto
    /// it) once the file has kept its size and times for configSettle; closes the watcher.
    void watchConfig(std::stop_token stop, platform::FileWatcher& watcher);
    /// Wakes every wait of the agent's threads after a stop was requested.
    void wakeWaiters();
    Logger& log() const { return *deps_.log; }

    const std::string configPath_;
    std::shared_ptr<const Config> config_;
    mutable std::shared_mutex configMutex_;
    AgentDeps deps_;

    RunThreads threads_;  // the run and its activities (config watcher, inbox finder, status writer)
    Gate running_;        // opened once run has written "running"
    std::unique_ptr<platform::FolderLock> folderLock_;  // held for the whole run

    // The parts, each made after those it uses.
    std::unique_ptr<TerminalClient> terminal_;
    Telemetry telemetry_;
    std::unique_ptr<BacklogWatch> backlog_;
    std::unique_ptr<StatusBoard> board_;
    std::unique_ptr<FileFlow> flow_;
    std::unique_ptr<InboxFinder> inbox_;
};

}  // namespace kvx
