// Start-up outcomes of the executable: first start, bad configurations, the foreground
// run with its status file, and the verbs.
#include <gtest/gtest.h>

#include <regex>

#include "e2e/harness.h"

namespace kvx::e2e {
namespace {

const char* kMinimalConfig = "[Paths]\nWatchDir=inbox\n[API]\nBearerToken=secret-token-1234567890\n";

TEST(Startup, FirstStartWritesTemplateAndExits) {
    for (std::string arg : {"", "install", "status"}) {
        Site site;
        auto code = arg.empty() ? site.run() : site.run({arg});
        ASSERT_EQ(code, 0) << arg;
        EXPECT_TRUE(std::regex_match(site.err(), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Created default config.ini - please configure and restart\n)")))
            << site.err();
        std::string tpl = site.file("config.ini");
        EXPECT_NE(tpl.find("WatchDir=C:\\TELLMAR\\Inbox\n"), std::string::npos);
        EXPECT_EQ(site.out(), "");
        EXPECT_FALSE(std::filesystem::exists(site.path("status.json")));
    }
}

TEST(Startup, RefusesBadConfigurationsBeforeOpeningTheLog) {
    struct Case {
        const char* config;
        const char* message;
    } cases[] = {
        {"[Paths]\nWatchDir=inbox\n[Logging]\nFilePath=agent.log\n",
         "Failed to load configuration: missing required configuration fields\n"},
        {"[Paths\nWatchDir=inbox\n", "Failed to load configuration: unclosed section: [Paths\n"},
        {"[Paths]\nWatchDir inbox\n", "Failed to load configuration: key-value delimiter not found: WatchDir inbox\n"},
    };
    for (const auto& c : cases) {
        Site site;
        site.writeConfig(c.config);
        EXPECT_EQ(site.run(), 1) << c.config;
        EXPECT_EQ(stripStamps(site.err()), c.message);
        EXPECT_FALSE(std::filesystem::exists(site.path("agent.log")));
        EXPECT_FALSE(std::filesystem::exists(site.path("status.json")));
    }
}

TEST(Startup, RunsInForegroundUntilInterrupted) {
    Site site;
    site.writeConfig(
        "[Paths]\nWatchDir=inbox\nArchiveDir=archive\nErrorDir=error\nProcessingDir=processing\n"
        "[API]\nBearerToken=secret-token-1234567890\n[Logging]\nFilePath=logs/agent.log\n");
    site.start();
    ASSERT_TRUE(waitUntil([&] { return site.file("logs/agent.log").find("Agent is running") != std::string::npos; }))
        << site.out() << site.err();
    for (auto d : {"inbox", "archive", "error", "processing", "logs"})
        EXPECT_TRUE(std::filesystem::is_directory(site.path(d))) << d;

    std::string status = site.file("status.json");
    std::regex shape(
        "\\{\n"
        "  \"version\": \"1\\.0\\.11\",\n"
        "  \"status\": \"running\",\n"
        "  \"start_time\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d+)?(Z|[+-]\\d\\d:\\d\\d)\",\n"
        "  \"last_processed\": \"\",\n"
        "  \"last_processed_time\": \"0001-01-01T00:00:00Z\",\n"
        "  \"files_processed\": 0,\n"
        "  \"files_error\": 0,\n"
        "  \"currently_processing\": 0,\n"
        "  \"config_loaded\": \"\\d{4}-[^\"]+\"\n"
        "\\}");
    EXPECT_TRUE(std::regex_match(status, shape)) << status;

    site.signal(SIGINT);
    ASSERT_EQ(site.wait(std::chrono::seconds(10)), 0);
    EXPECT_NE(site.file("status.json").find("\"status\": \"stopped\""), std::string::npos);

    std::string log = stripStamps(site.file("logs/agent.log"));
    EXPECT_NE(log.find("Tellmar v1.0.11 starting...\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Agent is running\n"), std::string::npos);
    EXPECT_NE(log.find("Service stopping...\nAll processing completed\n"), std::string::npos) << log;
    // The console gets the same lines as the file.
    EXPECT_EQ(stripStamps(site.out()), log);
}

TEST(Startup, TerminatesOnSigterm) {
    Site site;
    site.writeConfig(kMinimalConfig);
    site.start();
    ASSERT_TRUE(waitUntil([&] { return site.file("status.json").find("\"running\"") != std::string::npos; }));
    site.signal(SIGTERM);
    ASSERT_EQ(site.wait(std::chrono::seconds(10)), 0);
    EXPECT_NE(site.file("status.json").find("\"stopped\""), std::string::npos);
}

TEST(Startup, UnknownVerbsFailWrapped) {
    for (std::string verb : {"help", "Test", "STATUS"}) {
        Site site;
        site.writeConfig(kMinimalConfig);
        EXPECT_EQ(site.run({verb}), 1);
        EXPECT_EQ(stripStamps(site.file("agent.log")),
                  "Failed to " + verb + " Tellmar - Automatic Fiscal Invoice Processing: Unknown action " +
                      verb + "\n");
        EXPECT_FALSE(std::filesystem::exists(site.path("status.json")));
    }
}

TEST(Startup, UnopenableLogFallsBackToStdout) {
    Site site;
    // A directory in place of the log file makes the open fail.
    std::filesystem::create_directories(site.path("agent.log"));
    site.writeConfig(kMinimalConfig);
    EXPECT_EQ(site.run({"help"}), 1);
    EXPECT_NE(site.err().find(" Failed to open log file agent.log: "), std::string::npos) << site.err();
    EXPECT_NE(site.out().find("Unknown action help"), std::string::npos);
}

}  // namespace
}  // namespace kvx::e2e
