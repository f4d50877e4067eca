#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/testing.h"
#include "common/textfmt.h"
#include "json/read.h"
#include "platform/fs.h"

namespace kvx {

namespace {

using testing::TempDir;
using testing::TestAgent;
using testing::siteConfig;

// Reads the way a monitoring tool should: on Windows with every sharing mode, so that the
// agent can replace the file while it is open. A file that cannot be opened reads as "".
std::string readText(const std::string& p) {
    auto text = platform::readFile(p);
    return text ? *text : std::string();
}

bool waitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

TEST(UpdateStatus, FileHoldsTheChangeWhenTheCallReturns) {
    TempDir dir;
    TestAgent t(dir.str(), siteConfig(dir));
    t.agent->statusBoard().updateStatus("running", "R&1.INP");
    const std::string text = readText(t.agent->statusBoard().statusPath());
    EXPECT_EQ(text, statusJson(t.agent->statusBoard().statusSnapshot()));
    EXPECT_NE(text.find("\"last_processed\": \"R\\u00261.INP\""), std::string::npos) << text;

    t.agent->statusBoard().updateStatus("stopping", "");
    EXPECT_EQ(readText(t.agent->statusBoard().statusPath()), statusJson(t.agent->statusBoard().statusSnapshot()));
    EXPECT_EQ(t.agent->statusBoard().statusSnapshot().LastProcessed, "R&1.INP");
}

// Many archiving tasks at once share the writes of status.json. Each must still find its
// own count in the file when its call returns, and a monitoring tool reading all the while
// must only ever see whole records.
TEST(UpdateStatus, ConcurrentCallersEachFindTheirChangeInTheFile) {
    TempDir dir;
    TestAgent t(dir.str(), siteConfig(dir));
    Agent& agent = *t.agent;
    agent.statusBoard().updateStatus("running", "");

    std::atomic<bool> done{false};
    std::atomic<int> partialReads{0}, reads{0};
    std::thread monitor([&] {
        while (!done.load()) {
            // Windows may refuse the open while the old file is being replaced; that reads
            // nothing, which is not a torn record.
            const std::string text = readText(agent.statusBoard().statusPath());
            if (!text.empty() && !nlohmann::json::accept(text)) partialReads.fetch_add(1);
            reads.fetch_add(1);
            // Still a thousand reads a second, far beyond any real monitor; without a pause
            // the open file would hold off every replacement under a slow system.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    constexpr int kThreads = 8, kCalls = 60;
    std::atomic<int> stale{0};
    std::vector<std::thread> tasks;
    for (int i = 0; i < kThreads; ++i) {
        tasks.emplace_back([&, i] {
            for (int n = 0; n < kCalls; ++n) {
                const std::int64_t mine = AgentTestAccess::fileProcessed(agent);
                agent.statusBoard().updateStatus("running", fmt::format("T{}-{}.INP", i, n));
                // An open refused while another caller replaces the file is tried again,
                // as a monitor would; what is read must hold this caller's change.
                std::string text;
                const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (text.empty() && std::chrono::steady_clock::now() < giveUp) {
                    text = readText(agent.statusBoard().statusPath());
                    if (text.empty()) std::this_thread::yield();
                }
                const auto file = nlohmann::json::parse(text, nullptr, false);
                if (file.is_discarded() || file.value("files_processed", std::int64_t{0}) < mine)
                    stale.fetch_add(1);
            }
        });
    }
    for (auto& task : tasks) task.join();
    done = true;
    monitor.join();

    EXPECT_EQ(stale.load(), 0);
    EXPECT_EQ(partialReads.load(), 0) << "of " << reads.load() << " reads";
    const std::string last = readText(agent.statusBoard().statusPath());
    EXPECT_EQ(last, statusJson(agent.statusBoard().statusSnapshot()));
    EXPECT_NE(last.find("\"files_processed\": " + std::to_string(kThreads * kCalls)), std::string::npos);
    // Nothing is left behind under a temporary name.
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename().string().find(".status.json.tmp"), std::string::npos) << e.path();
}

// A change made without a write of its own (the configuration time, the error count)
// reaches the file with the status writer's next round; the stop leaves "stopped".
TEST(StatusWriter, PeriodicRoundPublishesQuietChangesAndStopLeavesStopped) {
    TempDir dir;
    AgentTimings timings;
    timings.statusInterval = std::chrono::milliseconds(20);
    TestAgent t(dir.str(), siteConfig(dir), nullptr, systemNow, timings);
    t.agent->Start();
    ASSERT_TRUE(t.agent->waitRunning(std::chrono::seconds(10)));

    using namespace std::chrono;
    const platform::TimePoint loaded = sys_days{year{2025} / 3 / 7} + hours{9} + milliseconds{5};
    t.agent->statusBoard().setConfigLoaded(loaded);
    const std::string expected = "\"config_loaded\": \"" + rfc3339(platform::toLocal(loaded), true) + "\"";
    EXPECT_TRUE(waitUntil(
        [&] { return readText(t.agent->statusBoard().statusPath()).find(expected) != std::string::npos; }))
        << readText(t.agent->statusBoard().statusPath());

    t.agent->Stop();
    const std::string last = readText(t.agent->statusBoard().statusPath());
    EXPECT_EQ(last, statusJson(t.agent->statusBoard().statusSnapshot()));
    EXPECT_NE(last.find("\"status\": \"stopped\""), std::string::npos) << last;
    EXPECT_NE(last.find(expected), std::string::npos) << last;
}

TEST(UpdateStatus, UnwritableDirectoryIsIgnored) {
    TempDir dir;
    Config c = siteConfig(dir);
    TestAgent t(dir.str("missing"), c);  // status.json would go into a directory that is not there
    t.agent->statusBoard().updateStatus("running", "A.INP");
    t.agent->statusBoard().updateStatus("stopped", "");
    EXPECT_EQ(t.agent->statusBoard().statusSnapshot().Status, "stopped");
    EXPECT_FALSE(std::filesystem::exists(t.agent->statusBoard().statusPath()));
    EXPECT_EQ(t.logSink->text(), "");
}

}  // namespace
}  // namespace kvx
