// The agent's wiring of the file flow against the stand-in terminal running in-process: a
// backlog found by the start-up pass and files the watcher reports reach the terminal in
// dispatch order, a file that is not ready holds back no other, at most MaxConcurrent files
// are at the terminal, and a stop waits only for the files at the terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "agent/testing.h"
#include "common/textfmt.h"
#include "json/read.h"
#include "platform/clock.h"
#include "terminal-sim/sim.h"

namespace kvx {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::TestAgent;

constexpr const char* kToken = "pipeline-token-0123456789";

std::string receipt(int n) { return fmt::format("S;F{:05};1.00;1;;;2;;\nT;0\n", n); }

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return cond();
}

std::size_t countFiles(const fs::path& dir, const std::string& suffix) {
    std::size_t n = 0;
    if (!fs::exists(dir)) return 0;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (e.is_regular_file() && name.ends_with(suffix))
            ++n;
    }
    return n;
}

/// The platform client, counting the requests in flight at once.
class CountingClient : public platform::HttpClient {
public:
    Expected<platform::HttpResponse> send(const platform::HttpRequest& request,
                                          std::optional<std::stop_token> cancel) override {
        const int now = ++inFlight_;
        int seen = most_.load();
        while (now > seen && !most_.compare_exchange_weak(seen, now)) {}
        inner_->setTimeout(timeout());
        auto r = inner_->send(request, cancel);
        --inFlight_;
        return r;
    }
    int most() const { return most_.load(); }

private:
    std::unique_ptr<platform::HttpClient> inner_ = platform::makeHttpClient();
    std::atomic<int> inFlight_{0};
    std::atomic<int> most_{0};
};

class ProcessingPipeline : public ::testing::Test {
protected:
    /// A terminal that handles `threads` requests at a time, `delayMs` per invoice.
    void startTerminal(int delayMs, int threads = 1) {
        termsim::Options opt;
        opt.token = kToken;
        opt.threads = threads;
        sim_ = std::make_unique<termsim::TerminalSim>(opt);
        std::string err;
        ASSERT_TRUE(sim_->start(&err)) << err;
        if (delayMs > 0) {
            termsim::Fault slow;
            slow.endpoint = "/api/invoices";
            slow.method = "POST";
            slow.delayMs = delayMs;
            sim_->addFault(slow);
        }
    }

    Config config(int maxConcurrent = 1) {
        Config c = testing::siteConfig(dir_);
        c.Endpoint = sim_->baseUrl() + "/api/invoices";
        c.BearerToken = kToken;
        c.Timeout = 5s;
        c.MaxConcurrent = maxConcurrent;
        c.PollInterval = 3600;  // the watcher and the start-up pass dispatch here
        return c;
    }

    void startAgent(Config c, AgentTimings timings = {}, std::shared_ptr<platform::HttpClient> client = nullptr) {
        fs::create_directories(c.WatchDir);
        agent_ = std::make_unique<TestAgent>(dir_.str(), std::move(c), std::move(client), systemNow, timings);
        agent_->agent->Start();
        ASSERT_TRUE(agent_->agent->waitRunning(10s));
    }

    fs::path inbox() const { return dir_.path() / "inbox"; }

    /// The item names of the signed invoices, in the order the terminal signed them.
    std::vector<std::string> signedOrder() const {
        std::vector<std::string> out;
        for (const auto& inv : sim_->invoices()) out.push_back(inv.request.at("items").at(0).at("name"));
        return out;
    }

    TempDir dir_;
    std::unique_ptr<termsim::TerminalSim> sim_;
    std::unique_ptr<TestAgent> agent_;
};

TEST_F(ProcessingPipeline, BacklogAndNewFilesReachTheTerminalInDispatchOrder) {
    startTerminal(5);
    fs::create_directories(inbox());
    // A backlog waiting at start-up (listed in name order), then files that arrive while
    // the agent works through it (watcher order).
    std::vector<std::string> expected;
    for (int i = 1; i <= 60; ++i) {
        write(inbox() / fmt::format("R{:05}.INP", i), receipt(i));
        expected.push_back(fmt::format("F{:05}", i));
    }
    startAgent(config());
    for (int i = 61; i <= 100; ++i) {
        write(inbox() / fmt::format("R{:05}.INP", i), receipt(i));
        expected.push_back(fmt::format("F{:05}", i));
    }

    // The INP file arrives last in a filing: its arrival completes it.
    ASSERT_TRUE(waitUntil([&] { return countFiles(dir_.path() / "archive", ".INP") == 100; }))
        << agent_->logMessages();
    EXPECT_EQ(signedOrder(), expected);
    EXPECT_EQ(countFiles(dir_.path() / "archive", ".response.json"), 100u);
    EXPECT_EQ(countFiles(dir_.path() / "error", ""), 0u);
    agent_->agent->Stop();
    EXPECT_EQ(agent_->agent->flow().currentlyProcessing(), 0);
}

TEST_F(ProcessingPipeline, AFileThatIsNotReadyHoldsBackNoOtherAndMaxConcurrentBelowOneCountsAsOne) {
    startTerminal(0);
    AgentTimings t;
    t.flow.readyLimit = 3s;
    fs::create_directories(inbox());
    write(inbox() / "A.INP", "");  // empty: never ready
    write(inbox() / "B.INP", receipt(2));
    startAgent(config(/*maxConcurrent=*/0), t);

    ASSERT_TRUE(waitUntil([&] { return agent_->logMessages().find("Moved to error: A.INP") != std::string::npos; }))
        << agent_->logMessages();
    const std::string log = agent_->logMessages();
    EXPECT_NE(log.find("WARNING: MaxConcurrent 0 is not positive, using 1\n"), std::string::npos) << log;
    const auto archivedB = log.find("Successfully processed and archived: B.INP");
    ASSERT_NE(archivedB, std::string::npos) << log;
    EXPECT_LT(archivedB, log.find("Moved to error: A.INP - File not ready after timeout")) << log;
}

TEST_F(ProcessingPipeline, AtMostMaxConcurrentFilesAreAtTheTerminalAtOnce) {
    startTerminal(50, 8);  // a terminal that would take more at once than the agent may send
    fs::create_directories(inbox());
    for (int i = 1; i <= 12; ++i) write(inbox() / fmt::format("R{:05}.INP", i), receipt(i));
    auto client = std::make_shared<CountingClient>();
    startAgent(config(/*maxConcurrent=*/2), {}, client);

    ASSERT_TRUE(waitUntil([&] { return countFiles(dir_.path() / "archive", ".INP") == 12; }))
        << agent_->logMessages();
    agent_->agent->Stop();
    EXPECT_EQ(client->most(), 2) << "two slots, each with one request at a time";
    EXPECT_EQ(sim_->invoices().size(), 12u);
}

TEST_F(ProcessingPipeline, AStopWaitsForTheFileAtTheTerminalAndLeavesTheQueueWhereItIs) {
    startTerminal(300);
    fs::create_directories(inbox());
    for (int i = 1; i <= 20; ++i) write(inbox() / fmt::format("R{:05}.INP", i), receipt(i));
    startAgent(config());
    ASSERT_TRUE(waitUntil([&] { return countFiles(dir_.path() / "archive", ".response.json") >= 1; }));

    const auto before = std::chrono::steady_clock::now();
    agent_->agent->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    const std::string log = agent_->logMessages();
    EXPECT_NE(log.find("All processing completed"), std::string::npos) << log;

    // Every file is filed, or waits in the inbox or the processing directory for the next
    // start. At most the one file at the terminal is filed as a failure (its submission cut
    // off by the stop); none for having waited in the queue.
    const std::size_t archived = countFiles(dir_.path() / "archive", ".INP");
    const std::size_t failed = countFiles(dir_.path() / "error", ".INP");
    const std::size_t waiting = countFiles(inbox(), ".INP") + countFiles(dir_.path() / "processing", ".INP");
    EXPECT_EQ(archived + failed + waiting, 20u) << log;
    EXPECT_LE(failed, 1u) << log;
    EXPECT_GE(waiting, 10u) << log;
    EXPECT_EQ(agent_->agent->flow().currentlyProcessing(), 0);
}

}  // namespace

}  // namespace kvx
