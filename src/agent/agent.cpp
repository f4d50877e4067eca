#include "agent/agent.h"
#include "common/reasons.h"
#include "common/stop_wait.h"

#include "common/version.h"
#include "platform/eventlog.h"
#include "platform/fs.h"
#include "platform/lock.h"

namespace kvx {

Agent::Agent(std::string configPath, std::shared_ptr<const Config> config, AgentDeps deps)
    : configPath_(std::move(configPath)), config_(std::move(config)), deps_(std::move(deps)) {
    status_.Version = kVersion;
    status_.Status = "initializing";
    status_.StartTime = deps_.clock();
    if (!deps_.console) deps_.console = stdoutSink();
    if (!deps_.stderrLog) deps_.stderrLog = std::make_shared<Logger>("", std::vector{stderrSink()});
    if (!telemetry_) telemetry_ = std::make_shared<TelemetrySink>();

    TerminalClientDeps terminal;
    terminal.config = [this] { return this->config(); };
    terminal.log = deps_.log;
    terminal.console = deps_.console;
    terminal.http = deps_.client;
    terminal.clock = deps_.clock;
    terminal.runToken = [this] { return runToken(); };
    terminal_ = std::make_unique<TerminalClient>(std::move(terminal));

    FlowDeps flow;
    flow.config = [this] { return this->config(); };
    flow.terminal = terminal_.get();
    flow.log = deps_.log;
    flow.status = this;
    flow.clock = deps_.clock;
    flow.timings = deps_.timings.flow;
    flow.numbersPath = platform::joinPath(baseDir(), "invoice-numbers.jsonl");
    flow.filingsPath = filings::journalPath(baseDir());
    flow.heartbeat = [this](const std::string& terminalId) { sendHeartbeatIfNeeded(terminalId); };
    flow.errorReport = [this](const std::string& terminalId, const std::string& reason) {
        sendErrorTelemetry(terminalId, reason);
    };
    flow_ = std::make_unique<FileFlow>(std::move(flow));
}

Agent::~Agent() {
    // A test may drop an agent that still runs; end its activities first.
    {
        std::lock_guard lk(runMutex_);
        if (ctx_) ctx_->request_stop();
    }
    wakeWaiters();
    if (runThread_.joinable()) runThread_.join();
    for (auto& t : activities_)
        if (t.joinable()) t.join();
    flow_->end(flow_->stopWaitsFor().waitZero(timings().stopWait));
    // The flow joins the threads a stop gave up waiting for when it goes.
    flow_.reset();
}

std::shared_ptr<const Config> Agent::config() const {
    std::shared_lock lk(configMutex_);
    return config_;
}

void Agent::setConfig(std::shared_ptr<const Config> config) {
    std::unique_lock lk(configMutex_);
    config_ = std::move(config);
}

std::string Agent::baseDir() const { return platform::dirName(configPath_); }

std::optional<std::stop_token> Agent::runToken() const {
    std::lock_guard lk(runMutex_);
    if (!ctx_) return std::nullopt;
    return ctx_->get_token();
}

void Agent::Start() {
    std::lock_guard lk(runMutex_);
    if (ctx_) return;  // the host calls Start once; a second call changes nothing
    ctx_.emplace();
    auto token = ctx_->get_token();
    runThread_ = std::jthread([this, token] { run(token); });
}

void Agent::lockFolders(const Config& cfg) {
    // The lock lives in the processing directory: every agent that could take another's
    // files in flight works there, whatever path it was given for it.
    if (!cfg.ProcessingDir.empty()) (void)platform::createDirs(cfg.ProcessingDir);
    // On a network drive the lock may hold only among the processes of this machine.
    if (auto kind = platform::networkDrive(cfg.ProcessingDir)) {
        const std::string shown = cfg.ProcessingDir.empty() ? platform::comparablePath("") : cfg.ProcessingDir;
        log().print(reasonText<ReasonId::ProcessingDirOnNetwork>(shown, *kind));
    }
    const std::string path = platform::joinPath(cfg.ProcessingDir, kLockName);
    std::optional<long> holder;
    auto lock = platform::lockFolder(path, &holder);
    if (lock) {
        folderLock_ = std::move(*lock);
        return;
    }
    // A lock that cannot be taken keeps no second agent off: no start without it.
    std::string reason;
    if (lock.error().kind() != ErrorKind::Exists) {
        reason = reasonText<ReasonId::LockFailed>(path, lock.error().text());
    } else {
        const std::string dir = platform::comparablePath(cfg.ProcessingDir);
        reason = holder ? reasonText<ReasonId::AnotherAgent>(*holder, dir) : reasonText<ReasonId::AnotherAgentNoPid>(dir);
    }
    platform::reportEvent(platform::EventId::StartFailed, {reason});
    log().fatal(reason);
}

void Agent::run(std::stop_token stop) {
    log().printf("Tellmar v{} starting...", kVersion);
    auto cfg = config();
    lockFolders(*cfg);
    // Read before this run writes backlog.json: a wait for the terminal that was on when the
    // last run ended goes on from its start if the terminal is still not ready.
    if (auto since = lastWaitingForTerminalSince()) flow_->carryOutageSince(*since);
    // A kill while status.json or backlog.json was being replaced leaves its temporary file;
    // only this agent writes them, and it holds the lock now.
    for (const std::string name : {"status.json", "backlog.json"})
        if (auto temps = platform::listDir(baseDir().empty() ? "." : baseDir(), "." + name + ".tmp-*"))
            for (const auto& t : *temps)
                if (platform::isWriteTempOf(t, name)) (void)platform::removeFile(platform::joinPath(baseDir(), t));
    platform::reportEvent(platform::EventId::Started, {kVersion, configPath_});
    updateStatus("starting", "");

    for (const std::string& dir : {cfg->WatchDir, cfg->ArchiveDir, cfg->ErrorDir, cfg->ProcessingDir,
                                   platform::dirName(cfg->LogFilePath)}) {
        if (dir.empty()) continue;  // nothing to create: the path is the working directory
        if (auto r = platform::createDirs(dir); !r)
            log().printf("Warning: Failed to create directory {}: {}", dir, r.error().text());
    }
    if (auto mode = platform::readableByOthers(configPath_))
        log().print(reasonText<ReasonId::ConfigReadable>(*mode, configPath_));

    {
        auto configWatcher = armConfigWatcher();
        std::lock_guard lk(runMutex_);
        if (configWatcher)
            activities_.emplace_back([this, stop, w = std::move(configWatcher)]() mutable {
                watchConfig(stop, std::move(w));
            });
    }

    countTodaysRefusals();
    flow_->recoverProcessingFiles();
    flow_->start(stop);

    if (cfg->ProcessOnStartup) {
        std::lock_guard lk(runMutex_);
        activities_.emplace_back([this] {
            processExistingFiles();
            markStartupQueued();
        });
    } else {
        markStartupQueued();
    }

    if (auto r = startFileMonitoring(); !r) {
        const std::string reason = "Failed to start file monitoring: " + r.error().text();
        platform::reportEvent(platform::EventId::StartFailed, {reason});
        log().fatal(reason);
    }

    {
        std::lock_guard lk(runMutex_);
        activities_.emplace_back([this, stop] { updateStatusPeriodically(stop); });
    }

    updateStatus("running", "");
    log().print("Agent is running");
    {
        std::lock_guard lk(runningMu_);
        running_ = true;
    }
    runningCv_.notify_all();

    // Wait for the stop; the activities watch the same token.
    waitUntilStopped(stop);
}

bool Agent::waitRunning(std::chrono::milliseconds limit) {
    std::unique_lock lk(runningMu_);
    return runningCv_.wait_for(lk, limit, [&] { return running_; });
}

void Agent::wakeWaiters() {
    // The waits look at the run token themselves too, but only now and then: a stop that
    // an installer waits for should not wait for their next look.
    ringStopBell();
    flow_->wake();
    { std::lock_guard lk(startupMu_); }
    startupCv_.notify_all();
}

void Agent::Stop() {
    log().print("Service stopping...");
    updateStatus("stopping", "");
    {
        std::lock_guard lk(runMutex_);
        if (ctx_) ctx_->request_stop();
    }
    wakeWaiters();
    if (runThread_.joinable()) runThread_.join();

    // Only files that hold a terminal slot or are being filed are waited for; queued files
    // stay in the inbox or the processing directory for the next start.
    const bool drained = flow_->stopWaitsFor().waitZero(timings().stopWait);
    if (drained)
        log().print("All processing completed");
    else
        log().print(reasonText<ReasonId::StopTimedOut>());
    flow_->end(drained);

    // The activities end with the run context; the status writer must be gone before the
    // final state is written so that it cannot overwrite "stopped".
    std::vector<std::jthread> activities;
    {
        std::lock_guard lk(runMutex_);
        activities.swap(activities_);
    }
    for (auto& t : activities)
        if (t.joinable()) t.join();

    updateStatus("stopped", "");
    platform::reportEvent(platform::EventId::Stopped, {kVersion});
    // Nothing of this run touches the folders any more. When the wait was cut off, the
    // lock stays until the process ends (or this agent is destroyed), as work may go on.
    if (drained) folderLock_.reset();
}

void Agent::archived(const std::string& name) {
    filesProcessed_.fetch_add(1);
    updateStatus("running", name);
}

void Agent::failed(const std::string& reason) {
    filesError_.fetch_add(1);
    countRefusal(reason);
    std::lock_guard lk(statusMutex_);
    status_.LastError = reason;
}

void Agent::waiting(const std::string& reason) {
    std::lock_guard lk(statusMutex_);
    status_.LastError = reason;
}

}  // namespace kvx
