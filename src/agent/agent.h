// The Agent: the wiring of the running system. It holds the configuration, the status
// record and the run, starts and stops the activities (the inbox watcher, the poller, the
// start-up pass, the configuration reload, the status writer), hands what they find to the
// file flow, and offers the operator's commands. The file flow (intake/flow.h) and the
// terminal client (terminal/client.h) do the work and hold the state of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "intake/flow.h"
#include "platform/http.h"
#include "platform/lock.h"
#include "platform/service.h"
#include "platform/watcher.h"
#include "status/log.h"
#include "status/status.h"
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
};

/// Reports to the maker's portal. The default sink does nothing; the agent only calls
/// these hooks, each on a detached thread of its own, and they must never hold up the flow.
class TelemetrySink {
public:
    virtual ~TelemetrySink() = default;
    /// The day's heartbeat: the first archiving of a fiscalised file on each local calendar
    /// day (answered by terminal `terminalId`).
    virtual void heartbeat(const std::string& terminalId) { (void)terminalId; }
    /// A file was filed as an "API error: ..." failure, with that reason.
    virtual void errorReport(const std::string& terminalId, const std::string& reason) {
        (void)terminalId; (void)reason;
    }
};

class Agent : public platform::ServiceHandler, private FlowStatus {
public:
    /// Holds the configuration and status "initializing"; starts nothing. Missing deps get
    /// defaults: standard output, a standard-error logger and a portal sink that does nothing.
    Agent(std::string configPath, std::shared_ptr<const Config> config, AgentDeps deps);
    /// Stops a run still going (tests drop running agents) and joins every thread, those a
    /// stop gave up waiting for included; writes no final status.
    ~Agent() override;

    // --- state access ---------------------------------------------------------------
    /// The current configuration record (shared side of the configuration lock).
    std::shared_ptr<const Config> config() const;
    /// Replaces the record (exclusive side); used by the reload.
    void setConfig(std::shared_ptr<const Config> config);
    /// The path of config.ini as the agent was given it.
    const std::string& configPath() const { return configPath_; }
    /// Directory of config.ini ("" for a bare name): status.json, the invoice numbers and the
    /// operator commands' saved answers go there.
    std::string baseDir() const;
    /// The log writer.
    Logger& log() { return *deps_.log; }
    /// The standard-error logger (configuration warnings on reload).
    Logger& stderrLog() { return *deps_.stderrLog; }
    /// Standard output: dry-run commands, API errors and the operator commands' lines.
    TextSink& console() { return *deps_.console; }
    /// The HTTP client every request to the terminal goes through.
    platform::HttpClient& client() { return *deps_.client; }
    /// The time now by the agent's clock (a fake one in tests).
    platform::TimePoint now() const { return deps_.clock(); }
    /// The agent's fixed waits.
    const AgentTimings& timings() const { return deps_.timings; }
    /// The run context when the agent runs; none for operator commands.
    std::optional<std::stop_token> runToken() const;
    /// Replaces the portal sink. Set it before Start: the reports read it without a lock.
    void setTelemetry(std::shared_ptr<TelemetrySink> sink) { telemetry_ = std::move(sink); }
    /// The terminal client.
    TerminalClient& terminal() { return *terminal_; }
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

    // --- status (status.cpp) ----------------------------------------------------------
    /// Sets the state (and the last processed file when `fileName` is not empty) and returns
    /// once status.json holds it or a later record; "stopped" is synced to disk. A failed
    /// write is not reported: the next change writes the file again.
    void updateStatus(const std::string& state, const std::string& fileName);
    /// Rewrites status.json with the current counters every statusInterval until the stop.
    void updateStatusPeriodically(std::stop_token stop);
    /// A copy of the status record with the current counters; writes nothing.
    StatusRecord statusSnapshot() const;
    /// Records when the configuration was last loaded; written with the next status change.
    void setConfigLoaded(platform::TimePoint t);
    /// status.json beside config.ini.
    std::string statusPath() const;

    // --- what waits (backlog.cpp) -------------------------------------------------------
    /// backlog.json beside config.ini.
    std::string backlogPath() const;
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
    /// Receipts filed with a translation's refusal ("Parse error: ...") since local midnight.
    std::int64_t refusedToday() const;
    /// Counts the refusals already filed today (the reason files of today's error folder,
    /// those requeued since included), so that a restart does not start the day again at 0.
    /// Called by the run before anything is filed.
    void countTodaysRefusals();

    // --- configuration reload (reload.cpp) --------------------------------------------
    /// Creates the watcher on config.ini; nothing when that fails (logged). The agent arms it
    /// before it reports "running", so that no edit after that moment is missed.
    std::unique_ptr<platform::FileWatcher> armConfigWatcher();
    /// Until the stop, reloads config.ini after each change (a write, or a file moved onto
    /// it) once the file has kept its size and times for configSettle; arms a watcher itself
    /// when given none.
    void watchConfig(std::stop_token stop, std::unique_ptr<platform::FileWatcher> watcher = nullptr);
    /// Reads config.ini and puts it in force. A file that does not load leaves the running
    /// settings in force (logged, event 1300). A changed ProcessingDir takes effect at the
    /// next start: the new record keeps the running one, and the log says so.
    void reloadConfig();

    // --- finding files (monitor.cpp) --------------------------------------------------
    /// Starts the inbox watcher (it dispatches new or written INP files other than FDIS.INP,
    /// once the start-up pass has queued its files) and the periodic scan. Fails with the watcher's
    /// error when WatchDir cannot be watched; nothing is started then.
    Expected<void> startFileMonitoring();
    /// Every PollInterval seconds (60 when not positive) until the stop: dispatches the files
    /// put off for later, then inbox files older than pollerMinAge not dispatched unchanged yet.
    void periodicScan(std::stop_token stop);
    /// Dispatches the INP files in the inbox at the start (other than FDIS.INP), in
    /// listInpFiles order; once the agent stops, the rest stays in the inbox.
    void processExistingFiles();
    /// True once the agent has been told to stop; never without a run (operator commands).
    bool stopping() const;
    /// Wakes every wait of the agent's threads after a stop was requested.
    void wakeWaiters();

    // --- operator commands (commands.cpp) ---------------------------------------------
    /// "test": shows the settings, creates missing directories and submits one test invoice
    /// (really fiscalised unless DryRun; PIN unlocked once when asked), saving test_response.json.
    void runTest();
    /// "status": shows the terminal's status and keeps it as pos_status.json beside config.ini.
    void getStatus();
    /// "settings": shows the terminal's settings and keeps them as pos_settings.json.
    void getSettings();
    /// "attention": whether the terminal's API answers HTTP 200; printed and logged.
    void checkAttention();

    // --- portal telemetry (telemetry.cpp) ---------------------------------------------
    /// Hands the day's heartbeat to the portal sink on a detached thread: the first archiving
    /// of each local calendar day (lastHeartbeat keeps the day); never waits for it.
    void sendHeartbeatIfNeeded(const std::string& terminalId);
    /// Hands an "API error" filing to the portal sink on a detached thread; never waits for it.
    void sendErrorTelemetry(const std::string& terminalId, const std::string& reason);

private:
    friend class AgentTestAccess;

    // What the file flow tells the status record.
    void archived(const std::string& name) override;
    void failed(const std::string& reason) override;
    void waiting(const std::string& reason) override;

    const std::string configPath_;
    std::shared_ptr<const Config> config_;
    mutable std::shared_mutex configMutex_;

    StatusRecord status_;
    mutable std::mutex statusMutex_;
    std::uint64_t statusVersion_ = 0;   // raised by every change to publish; under statusMutex_
    std::mutex statusFileMutex_;        // one writer of status.json at a time
    std::uint64_t statusWritten_ = 0;   // version the file holds; under statusFileMutex_
    /// Writes the newest record unless the file already holds `version` or a later one (a
    /// durable write always goes, synced). A failed write is not reported.
    void publishStatus(std::uint64_t version, bool durable);
    std::atomic<std::int64_t> filesProcessed_{0};
    std::atomic<std::int64_t> filesError_{0};

    // Set once the start-up pass has queued its listing (or when there is none): the
    // watcher's dispatches wait for it, so that files already in the inbox at the start
    // reach the terminal before files that arrive afterwards.
    /// Lets the watcher's dispatches go.
    void markStartupQueued();
    /// Waits until the start-up pass has queued its listing, or the stop.
    void waitStartupQueued(std::stop_token stop);
    std::mutex startupMu_;
    std::condition_variable_any startupCv_;
    bool startupQueued_ = false;

    std::unique_ptr<platform::FileWatcher> watcher_;
    std::unique_ptr<platform::FolderLock> folderLock_;  // held for the whole run
    AgentDeps deps_;

    mutable std::mutex runMutex_;         // guards the run context and the threads
    std::optional<std::stop_source> ctx_;
    std::jthread runThread_;
    std::vector<std::jthread> activities_;
    std::mutex runningMu_;
    std::condition_variable runningCv_;
    bool running_ = false;

    std::mutex backlogMu_;  // one publication of backlog.json at a time; guards what follows
    std::optional<std::chrono::steady_clock::time_point> lastBacklog_;
    bool warnedWaiting_ = false;
    bool warnedArchiveSpace_ = false;
    bool warnedProcessingSpace_ = false;

    // A reason filed now that refuses a receipt: counted for the local day.
    void countRefusal(const std::string& reason);
    mutable std::mutex refusedMu_;
    std::string refusedDay_;  // dateText of the day counted
    std::int64_t refused_ = 0;

    std::mutex heartbeatMu_;
    platform::TimePoint lastHeartbeat_{};  // the last heartbeat handed to the portal; under heartbeatMu_

    std::shared_ptr<TelemetrySink> telemetry_;
    std::unique_ptr<TerminalClient> terminal_;
    std::unique_ptr<FileFlow> flow_;
};

}  // namespace kvx
