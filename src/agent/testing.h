// Test support: an Agent wired to memory sinks inside a fresh temporary directory.
#pragma once

#include <memory>
#include <string>

#include "agent/agent.h"
#include "common/testing.h"
#include "intake/testing.h"
#include "status/testing.h"

namespace kvx {

/// What tests reach inside the agent.
class AgentTestAccess {
public:
    /// Raises the counter the way archiving does; the new value.
    static std::int64_t fileProcessed(Agent& a) { return a.statusBoard().filesProcessed_.fetch_add(1) + 1; }
};

}  // namespace kvx

namespace kvx::testing {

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
    std::string logMessages() const { return logMessagesOf(logSink->text()); }
};

}  // namespace kvx::testing
