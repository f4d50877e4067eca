// Test support: a terminal client wired to memory sinks, with a configuration the test can
// replace as a reload would.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "status/testing.h"
#include "terminal/client.h"

namespace kvx::testing {

/// The current configuration, replaceable from the test (a reload).
class ConfigHolder {
public:
    explicit ConfigHolder(Config c) : config_(std::make_shared<const Config>(std::move(c))) {}
    std::shared_ptr<const Config> get() const {
        std::lock_guard lk(mu_);
        return config_;
    }
    void set(Config c) {
        std::lock_guard lk(mu_);
        config_ = std::make_shared<const Config>(std::move(c));
    }
private:
    mutable std::mutex mu_;
    std::shared_ptr<const Config> config_;
};

/// A terminal client whose log and console are memory sinks. `run` stands for the agent's
/// run context: a stop ends the requests bound to it; none (the default) is an operator
/// command's client.
struct TestClient {
    std::shared_ptr<MemorySink> logSink = std::make_shared<MemorySink>();
    std::shared_ptr<MemorySink> consoleSink = std::make_shared<MemorySink>();
    std::shared_ptr<Logger> log;
    std::shared_ptr<ConfigHolder> config;
    std::shared_ptr<platform::HttpClient> http;
    std::optional<std::stop_source> run;
    std::unique_ptr<TerminalClient> client;

    explicit TestClient(Config cfg, std::shared_ptr<platform::HttpClient> httpClient = nullptr,
                        Clock clock = systemNow)
        : config(std::make_shared<ConfigHolder>(std::move(cfg))), http(std::move(httpClient)) {
        if (!http) http = std::shared_ptr<platform::HttpClient>(platform::makeHttpClient());
        http->setTimeout(config->get()->Timeout);
        log = std::make_shared<Logger>("[KVX-Agent] ", std::vector<std::shared_ptr<TextSink>>{logSink}, clock);
        TerminalClientDeps deps;
        deps.config = [c = config] { return c->get(); };
        deps.log = log;
        deps.console = consoleSink;
        deps.http = http;
        deps.clock = clock;
        deps.runToken = [this]() -> std::optional<std::stop_token> {
            if (!run) return std::nullopt;
            return run->get_token();
        };
        client = std::make_unique<TerminalClient>(std::move(deps));
    }
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    /// Gives the client a run context (as the running agent's); the source stops it.
    std::stop_source startRun() {
        run.emplace();
        return *run;
    }
    /// The log without prefixes and time stamps.
    std::string logMessages() const { return logMessagesOf(logSink->text()); }
};

}  // namespace kvx::testing
