// Test support: an Agent wired to memory sinks inside a fresh temporary directory.
#pragma once

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "agent/agent.h"

namespace kvx {

/// What tests reach inside the agent.
class AgentTestAccess {
public:
    /// A run context without starting the whole agent.
    static std::stop_source startRunContext(Agent& agent) {
        std::lock_guard lk(agent.runMutex_);
        agent.ctx_.emplace();
        return *agent.ctx_;
    }
    /// Raises the counter the way archiving does; the new value.
    static std::int64_t fileProcessed(Agent& a) { return a.filesProcessed_.fetch_add(1) + 1; }
};

}  // namespace kvx

namespace kvx::testing {

/// A fresh directory under the system temp dir, removed when the object goes.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() /
                ("kvx-test-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string str(const std::string& name = "") const {
        return name.empty() ? path_.string() : (path_ / name).string();
    }
private:
    std::filesystem::path path_;
};

/// An Agent whose log, standard-error log and console are memory sinks. config.ini is
/// taken to live in `dir` (nothing is written there until a test does).
struct TestAgent {
    std::shared_ptr<MemorySink> logSink = std::make_shared<MemorySink>();
    std::shared_ptr<MemorySink> errSink = std::make_shared<MemorySink>();
    std::shared_ptr<MemorySink> consoleSink = std::make_shared<MemorySink>();
    std::unique_ptr<Agent> agent;

    TestAgent(const std::string& dir, Config cfg,
              std::shared_ptr<platform::HttpClient> client = nullptr, Clock clock = systemNow,
              AgentTimings timings = {}) {
        if (!client) client = std::shared_ptr<platform::HttpClient>(platform::makeHttpClient());
        client->setTimeout(cfg.Timeout);
        AgentDeps deps;
        deps.log = std::make_shared<Logger>("[KVX-Agent] ",
                                            std::vector<std::shared_ptr<TextSink>>{logSink}, clock);
        deps.stderrLog =
            std::make_shared<Logger>("", std::vector<std::shared_ptr<TextSink>>{errSink}, clock);
        deps.console = consoleSink;
        deps.client = std::move(client);
        deps.clock = clock;
        deps.timings = timings;
        agent = std::make_unique<Agent>(dir + "/config.ini",
                                        std::make_shared<const Config>(std::move(cfg)), deps);
    }

    /// The log with each line's prefix and time stamp removed ("[KVX-Agent] YYYY/MM/DD HH:MM:SS ").
    std::string logMessages() const {
        std::string out, text = logSink->text();
        size_t pos = 0;
        while (pos < text.size()) {
            size_t nl = text.find('\n', pos);
            std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            const size_t stamp = 12 + 20;  // prefix + "YYYY/MM/DD HH:MM:SS "
            if (line.rfind("[KVX-Agent] ", 0) == 0 && line.size() >= stamp) line = line.substr(stamp);
            out += line;
            out += '\n';
            if (nl == std::string::npos) break;
            pos = nl + 1;
        }
        return out;
    }
};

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

}  // namespace kvx::testing
