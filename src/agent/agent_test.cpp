/*
 * Exercises an agent in a temporary site and judges it from outside: by its log text, the status
 * file on disk and the directories it creates. The tests that need a run start the agent, wait
 * until it is running and stop it; the others work on an agent that is merely constructed. In each
 * test the TempDir is declared before the TestAgent, so the agent is destroyed first and its
 * folder outlives it.
 */
#include "agent/agent.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/testing.h"

namespace kvx {
namespace {

using testing::TempDir;
using testing::TestAgent;
using testing::siteConfig;

// An unreadable file gives an empty string, so a missing status file shows up as a failed find in
// the caller.
std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(AgentLifecycle, StartsRunsAndStopsWithStatusStates) {
    TempDir dir;
    TestAgent t(dir.str(), siteConfig(dir));
    t.agent->Start();
    ASSERT_TRUE(t.agent->waitRunning(std::chrono::seconds(10)));
    EXPECT_NE(slurp(t.agent->statusBoard().statusPath()).find("\"status\": \"running\""), std::string::npos);
    for (auto d : {"inbox", "archive", "error", "processing", "logs"})
        EXPECT_TRUE(std::filesystem::is_directory(dir.path() / d)) << d;

    t.agent->Stop();
    EXPECT_NE(slurp(t.agent->statusBoard().statusPath()).find("\"status\": \"stopped\""), std::string::npos);
    const std::string log = t.logMessages();
    // Offset 0 demands more than presence: nothing may be logged ahead of the start line.
    EXPECT_EQ(log.find("Tellmar v1.0.11 starting...\n"), 0u) << log;
    EXPECT_NE(log.find("Agent is running\n"), std::string::npos);
    // One search string for two lines, so it also proves that nothing, such as the timeout
    // message, was logged between them.
    EXPECT_NE(log.find("Service stopping...\nAll processing completed\n"), std::string::npos) << log;
}

TEST(AgentLifecycle, StopGivesUpWaitingAfterTheLimit) {
    TempDir dir;
    AgentTimings timings;
    timings.stopWait = std::chrono::milliseconds(50);
    TestAgent t(dir.str(), siteConfig(dir), nullptr, systemNow, timings);
    t.agent->Start();
    ASSERT_TRUE(t.agent->waitRunning(std::chrono::seconds(10)));
    t.agent->flow().stopWaitsFor().add();  // a task that never finishes in time
    t.agent->Stop();
    EXPECT_NE(t.logMessages().find("Timeout waiting for processing to complete\n"), std::string::npos);
    // Giving up the wait must still end in the stopped state.
    EXPECT_NE(slurp(t.agent->statusBoard().statusPath()).find("\"stopped\""), std::string::npos);
    t.agent->flow().stopWaitsFor().done();
}

TEST(AgentLifecycle, DirectoryThatCannotBeCreatedIsOnlyAWarning) {
    TempDir dir;
    std::ofstream(dir.str("blocker")) << "x";  // a file where a directory's parent should be
    Config c = siteConfig(dir);
    c.ArchiveDir = dir.str("blocker/archive");
    TestAgent t(dir.str(), c);
    t.agent->Start();
    // Reaching the running state is the point: the failed directory must not prevent the start.
    ASSERT_TRUE(t.agent->waitRunning(std::chrono::seconds(10)));
    t.agent->Stop();
    EXPECT_NE(t.logMessages().find("Warning: Failed to create directory " + c.ArchiveDir + ": "),
              std::string::npos)
        << t.logMessages();
}

TEST(AgentLifecycle, OperatorCommandsHaveNoRunContext) {
    TempDir dir;
    TestAgent t(dir.str(), siteConfig(dir));
    EXPECT_FALSE(t.agent->runToken().has_value());
    EXPECT_EQ(t.agent->statusBoard().statusSnapshot().Status, "initializing");
    // The snapshot above lives in memory: construction alone must not write the status file.
    EXPECT_FALSE(std::filesystem::exists(t.agent->statusBoard().statusPath()));
}

// A reload never moves the processing directory: the record put in force keeps the running
// one (its very text, also for another spelling of the same folder), and says so when the
// file names another folder; a layout refused with the kept folder is no reload.
TEST(ConfigReload, KeepsTheRunningProcessingDir) {
    // The last row is valid as the file spells it, inbox "processing" and processing folder
    // "elsewhere", but the kept folder is "processing" too, so the two would coincide and the
    // reload is refused. Its told is false although the folder differs: a refused reload announces
    // no later change.
    const struct {
        std::string what;
        std::string watch;       // below the site
        std::string processing;  // below the site
        bool reloaded;
        bool told;
    } cases[] = {
        {"another folder", "inbox", "elsewhere", true, true},
        {"the same folder spelled otherwise", "inbox", "./processing/", true, false},
        {"unchanged", "other-inbox", "processing", true, false},
        {"the inbox would be the running processing folder", "processing", "elsewhere", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const Config running = siteConfig(dir);
        TestAgent t(dir.str(), running);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // reloadConfig reads it.
        std::ofstream(dir.str("config.ini"))
            << "[Paths]\nWatchDir=" << dir.str(c.watch) << "\nProcessingDir=" << dir.str(c.processing)
            << "\n[API]\nBearerToken=token\n[Invoice]\nDefaultCashier=Marija\n";
        t.agent->reloadConfig();
        const std::string log = t.logMessages();
        EXPECT_EQ(t.agent->config()->ProcessingDir, running.ProcessingDir);
        // The cashier shows which record is in force: Marija comes from the file written above,
        // Agent from the settings before the reload.
        EXPECT_EQ(t.agent->config()->DefaultCashier, c.reloaded ? "Marija" : "Agent");
        EXPECT_EQ(log.find("Configuration reloaded successfully\n") != std::string::npos, c.reloaded) << log;
        const std::string told = "ProcessingDir " + dir.str(c.processing) +
                                 " in config.ini takes effect at the next start: until then receipts and their "
                                 "submission records stay in " + running.ProcessingDir + "\n";
        EXPECT_EQ(log.find(told) != std::string::npos, c.told) << log;
        if (!c.reloaded) {
            EXPECT_NE(log.find("Failed to reload configuration: ProcessingDir must not be the inbox (WatchDir)"),
                      std::string::npos)
                << log;
        }
    }
}

}  // namespace
}  // namespace kvx
