// Test support: a file flow with its terminal client, wired to memory sinks, the way the
// agent wires them, inside a test's own directory.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "common/testing.h"
#include "intake/flow.h"
#include "platform/fs.h"
#include "terminal/testing.h"

namespace kvx::testing {

/// A configuration whose directories and log file all lie inside `dir`.
inline Config siteConfig(const TempDir& dir) {
    Config c;
    c.WatchDir = dir.str("inbox");
    c.ArchiveDir = dir.str("archive");
    c.ErrorDir = dir.str("error");
    c.ProcessingDir = dir.str("processing");
    c.LogFilePath = dir.str("logs/agent.log");
    c.BearerToken = "token";
    return c;
}

/// What the flow told the status record.
class RecordingStatus : public FlowStatus {
public:
    void archived(const std::string& name) override {
        std::lock_guard lk(mu_);
        ++archived_;
        lastArchived_ = name;
    }
    void failed(const std::string& reason) override {
        std::lock_guard lk(mu_);
        ++failed_;
        lastError_ = reason;
    }
    void waiting(const std::string& reason) override {
        std::lock_guard lk(mu_);
        lastError_ = reason;
    }
    int archivedCount() const {
        std::lock_guard lk(mu_);
        return archived_;
    }
    int failedCount() const {
        std::lock_guard lk(mu_);
        return failed_;
    }
    std::string lastError() const {
        std::lock_guard lk(mu_);
        return lastError_;
    }

private:
    mutable std::mutex mu_;
    int archived_ = 0;
    int failed_ = 0;
    std::string lastArchived_;
    std::string lastError_;
};

/// A file flow with its terminal client. start() runs it as the agent does (the recovery,
/// then its threads); the destructor stops it.
struct FlowHarness {
    TestClient terminal;
    RecordingStatus status;
    std::unique_ptr<FileFlow> flow;
    std::stop_source stop;
    bool started = false;

    FlowHarness(const TempDir& dir, Config cfg, FlowTimings timings = {},
                std::shared_ptr<platform::HttpClient> http = nullptr, Clock clock = systemNow)
        : terminal(std::move(cfg), std::move(http), clock) {
        FlowDeps deps;
        deps.config = [c = terminal.config] { return c->get(); };
        deps.terminal = terminal.client.get();
        deps.log = terminal.log;
        deps.status = &status;
        deps.clock = clock;
        deps.timings = timings;
        deps.numbersPath = dir.str("invoice-numbers.jsonl");
        flow = std::make_unique<FileFlow>(std::move(deps));
        // The client's requests are bound to the flow's run, as the agent binds them.
        terminal.run = stop;
        for (const std::string& d : {terminal.config->get()->WatchDir, terminal.config->get()->ProcessingDir})
            if (!d.empty()) (void)platform::createDirs(d);
    }
    ~FlowHarness() { stopRun(); }
    FlowHarness(const FlowHarness&) = delete;
    FlowHarness& operator=(const FlowHarness&) = delete;

    /// The recovery of the processing directory, then the flow's threads.
    void start() {
        flow->recoverProcessingFiles();
        flow->start(stop.get_token());
        started = true;
    }
    /// Stops the run and waits, at most `limit`, for the files at the terminal or being filed.
    /// True when they were all done in time.
    bool stopRun(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        if (!started) return true;
        started = false;
        stop.request_stop();
        flow->wake();
        const bool drained = flow->stopWaitsFor().waitZero(limit);
        flow->end(drained);
        return drained;
    }
    std::string logMessages() const { return terminal.logMessages(); }
    const Config& config() const { return *terminal.config->get(); }
};

}  // namespace kvx::testing
