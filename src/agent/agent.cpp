#include "agent/agent.h"
#include "common/reasons.h"
#include "common/stop_wait.h"

#include "common/version.h"
#include "platform/eventlog.h"
#include "platform/fs.h"
#include "platform/lock.h"

namespace kvx {

Agent::Agent(std::string configPath, std::shared_ptr<const Config> config, AgentDeps deps)
    : configPath_(std::move(configPath)),
      config_(std::move(config)),
      deps_(std::move(deps)),
      telemetry_(deps_.telemetry, deps_.clock) {
    if (!deps_.console) deps_.console = stdoutSink();
    if (!deps_.stderrLog) deps_.stderrLog = std::make_shared<Logger>("", std::vector{stderrSink()});
    // status.json, backlog.json, the invoice numbers and the filing journal live beside config.ini.
    const std::string baseDir = platform::dirName(configPath_);

    TerminalClientDeps terminal;
    terminal.config = [this] { return this->config(); };
    terminal.log = deps_.log;
    terminal.console = deps_.console;
    terminal.http = deps_.client;
    terminal.clock = deps_.clock;
    terminal.runToken = [this] { return runToken(); };
    terminal_ = std::make_unique<TerminalClient>(std::move(terminal));

    BacklogWatchDeps backlog;
    backlog.config = [this] { return this->config(); };
    backlog.log = deps_.log;
    backlog.clock = deps_.clock;
    backlog.path = platform::joinPath(baseDir, "backlog.json");
    backlog.unknownOutcomeNames = [this] { return flow_->unknownOutcomeNames(); };
    backlog.waitingForTerminalSince = [this] { return flow_->waitingForTerminalSince(); };
    backlog_ = std::make_unique<BacklogWatch>(std::move(backlog));

    StatusBoardDeps board;
    board.path = platform::joinPath(baseDir, "status.json");
    board.clock = deps_.clock;
    board.interval = deps_.timings.statusInterval;
    board.currentlyProcessing = [this] { return flow_->currentlyProcessing(); };
    board.backlog = backlog_.get();
    board_ = std::make_unique<StatusBoard>(std::move(board));

    FlowDeps flow;
    flow.config = [this] { return this->config(); };
    flow.terminal = terminal_.get();
    flow.log = deps_.log;
    flow.status = board_.get();
    flow.clock = deps_.clock;
    flow.timings = deps_.timings.flow;
    flow.numbersPath = platform::joinPath(baseDir, "invoice-numbers.jsonl");
    flow.filingsPath = filings::journalPath(baseDir);
    flow.heartbeat = [this](const std::string& terminalId) { telemetry_.sendHeartbeatIfNeeded(terminalId); };
    flow.errorReport = [this](const std::string& terminalId, const std::string& reason) {
        telemetry_.sendErrorTelemetry(terminalId, reason);
    };
    flow_ = std::make_unique<FileFlow>(std::move(flow));

    InboxFinderDeps inbox;
    inbox.config = [this] { return this->config(); };
    inbox.log = deps_.log;
    inbox.flow = flow_.get();
    inbox.clock = deps_.clock;
    inbox.second = deps_.timings.second;
    inbox.pollerMinAge = deps_.timings.pollerMinAge;
    inbox_ = std::make_unique<InboxFinder>(std::move(inbox));
}

Agent::~Agent() {
    // A test may drop an agent that still runs; end its activities first.
    threads_.requestStop();
    wakeWaiters();
    threads_.joinRun();
    threads_.joinActivities();
    flow_->end(flow_->stopWaitsFor().waitZero(deps_.timings.stopWait));
    // The flow joins the threads a stop gave up waiting for when it goes.
    flow_.reset();
}

std::shared_ptr<const Config> Agent::config() const {
    std::shared_lock lk(configMutex_);
    return config_;
}

std::optional<std::stop_token> Agent::runToken() const { return threads_.token(); }

void Agent::Start() {
    // The host calls Start once; a second call changes nothing.
    threads_.start([this](std::stop_token stop) { run(stop); });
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
    if (auto since = backlog_->lastWaitingForTerminalSince()) flow_->carryOutageSince(*since);
    // A kill while status.json or backlog.json was being replaced leaves its temporary file;
    // only this agent writes them, and it holds the lock now.
    const std::string baseDir = platform::dirName(configPath_);
    for (const std::string name : {"status.json", "backlog.json"})
        if (auto temps = platform::listDir(baseDir.empty() ? "." : baseDir, "." + name + ".tmp-*"))
            for (const auto& t : *temps)
                if (platform::isWriteTempOf(t, name)) (void)platform::removeFile(platform::joinPath(baseDir, t));
    platform::reportEvent(platform::EventId::Started, {kVersion, configPath_});
    board_->updateStatus("starting", "");

    for (const std::string& dir : {cfg->WatchDir, cfg->ArchiveDir, cfg->ErrorDir, cfg->ProcessingDir,
                                   platform::dirName(cfg->LogFilePath)}) {
        if (dir.empty()) continue;  // nothing to create: the path is the working directory
        if (auto r = platform::createDirs(dir); !r)
            log().printf("Warning: Failed to create directory {}: {}", dir, r.error().text());
    }
    if (auto mode = platform::readableByOthers(configPath_))
        log().print(reasonText<ReasonId::ConfigReadable>(*mode, configPath_));

    if (std::shared_ptr<platform::FileWatcher> configWatcher = armConfigWatcher())
        threads_.add([this, stop, configWatcher] { watchConfig(stop, *configWatcher); });

    backlog_->countTodaysRefusals();
    flow_->recoverProcessingFiles();
    flow_->start(stop);

    if (cfg->ProcessOnStartup) {
        threads_.add([this, stop] {
            inbox_->processExistingFiles(stop);
            inbox_->markStartupQueued();
        });
    } else {
        inbox_->markStartupQueued();
    }

    if (auto r = inbox_->startFileMonitoring(stop, [this](std::function<void()> a) { threads_.add(std::move(a)); });
        !r) {
        const std::string reason = "Failed to start file monitoring: " + r.error().text();
        platform::reportEvent(platform::EventId::StartFailed, {reason});
        log().fatal(reason);
    }

    threads_.add([this, stop] { board_->updateStatusPeriodically(stop); });

    board_->updateStatus("running", "");
    log().print("Agent is running");
    running_.open();

    // Wait for the stop; the activities watch the same token.
    waitUntilStopped(stop);
}

bool Agent::waitRunning(std::chrono::milliseconds limit) { return running_.waitFor(limit); }

void Agent::wakeWaiters() {
    // The waits look at the run token themselves too, but only now and then: a stop that
    // an installer waits for should not wait for their next look.
    ringStopBell();
    flow_->wake();
    inbox_->wake();
}

void Agent::Stop() {
    log().print("Service stopping...");
    board_->updateStatus("stopping", "");
    threads_.requestStop();
    wakeWaiters();
    threads_.joinRun();

    // Only files that hold a terminal slot or are being filed are waited for; queued files
    // stay in the inbox or the processing directory for the next start.
    const bool drained = flow_->stopWaitsFor().waitZero(deps_.timings.stopWait);
    if (drained)
        log().print("All processing completed");
    else
        log().print(reasonText<ReasonId::StopTimedOut>());
    flow_->end(drained);

    // The activities end with the run context; the status writer must be gone before the
    // final state is written so that it cannot overwrite "stopped".
    threads_.joinActivities();

    board_->updateStatus("stopped", "");
    platform::reportEvent(platform::EventId::Stopped, {kVersion});
    // Nothing of this run touches the folders any more. When the wait was cut off, the
    // lock stays until the process ends (or this agent is destroyed), as work may go on.
    if (drained) folderLock_.reset();
}

}  // namespace kvx
