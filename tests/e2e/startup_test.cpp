// Start-up outcomes of the executable: first start, bad configurations, the foreground
// run with its status file, and the verbs.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <regex>

#include "e2e/harness.h"

namespace kvx::e2e {
namespace {

// Enough for the agent to start: an inbox and a token. It has no [Logging] section, so the tests
// that pair it with agent.log also rely on that being the default log path in the site folder.
const char* kMinimalConfig = "[Paths]\nWatchDir=inbox\n[API]\nBearerToken=secret-token-1234567890\n";

TEST(Startup, FirstStartWritesTemplateAndExits) {
    // The empty string stands for a start without arguments. The two verbs must end the same way,
    // so the missing configuration has to be dealt with before a verb is carried out.
    for (std::string arg : {"", "install", "status"}) {
        Site site;
        // Passing {arg} with an empty arg would hand over one empty argument, which is not the
        // same as none.
        auto code = arg.empty() ? site.run() : site.run({arg});
        ASSERT_EQ(code, 0) << arg;
        // regex_match must cover the whole of stderr, so any second line fails the test. The stamp
        // is spelled out here, whereas later tests remove it with stripStamps.
        EXPECT_TRUE(std::regex_match(site.err(), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Created default config.ini - please configure and restart\n)")))
            << site.err();
        std::string tpl = site.file("config.ini");
        EXPECT_NE(tpl.find("WatchDir=C:\\TELLMAR\\Inbox\n"), std::string::npos);
        EXPECT_EQ(site.out(), "");
        EXPECT_FALSE(std::filesystem::exists(site.path("status.json")));
    }
}

// Each case must end with exit code 1 and exactly one message on stderr. The first case parses but
// lacks the bearer token; the other two are syntax errors whose message repeats the offending
// line.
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
        // The first case names agent.log itself, so the missing file shows that the required
        // fields are checked before the log is opened.
        EXPECT_FALSE(std::filesystem::exists(site.path("agent.log")));
        EXPECT_FALSE(std::filesystem::exists(site.path("status.json")));
    }
}

// Settings that can only be mistakes: a layout in which the agent would take its own files
// for new receipts fails a start like a broken file and leaves a reload without effect; a
// number out of range starts with a warning.
TEST(Startup, SettingsThatCanOnlyBeMistakes) {
    enum Outcome { FailsAtStart, WarnsAtStart, ReloadKeepsTheOldSettings };
    struct Row {
        // Both are pasted into the configuration text, paths under [Paths] and api after the token
        // under [API], so each must consist of whole lines ending in a newline.
        std::string paths, api;
        Outcome outcome;
        std::string line;  // "{0}" stands for the site folder
    };
    // "inbox/" and "inbox" must count as one folder, and WatchDir is tried both relative and
    // absolute. At start a number below its range falls back to the default (-1 gives 60) and one
    // above it is cut to the limit (2000000000 gives 3600); on reload the same RetryDelay is
    // refused.
    const Row rows[] = {
        {"WatchDir=inbox\nProcessingDir=inbox/\n", "", FailsAtStart,
         "Failed to load configuration: ProcessingDir must not be the inbox (WatchDir): both name {0}/inbox\n"},
        {"WatchDir=archive/2025-03-07/in\nArchiveDir=archive\n", "", FailsAtStart,
         "Failed to load configuration: WatchDir archive/2025-03-07/in lies inside the dated folder archive/2025-03-07 "
         "of ArchiveDir: filed receipts would come back as new ones\n"},
        {"WatchDir={0}/error/2025-03-07\nErrorDir=error\n", "", FailsAtStart,
         "Failed to load configuration: WatchDir {0}/error/2025-03-07 lies inside the dated folder error/2025-03-07 "
         "of ErrorDir: failed receipts would come back as new ones\n"},
        {"WatchDir=inbox\n", "Timeout=-1\nRetryDelay=2000000000\n", WarnsAtStart,
         "WARNING: Timeout -1 is below 0, using the default 60\n"
         "WARNING: RetryDelay 2000000000 is above 3600, using 3600\n"},
        {"WatchDir=inbox\nProcessingDir=inbox\n", "", ReloadKeepsTheOldSettings,
         "Failed to reload configuration: ProcessingDir must not be the inbox (WatchDir): both name {0}/inbox\n"},
        {"WatchDir=archive/2025-03-07\nArchiveDir=archive\n", "", ReloadKeepsTheOldSettings,
         "Failed to reload configuration: WatchDir archive/2025-03-07 lies inside the dated folder archive/2025-03-07 "
         "of ArchiveDir: filed receipts would come back as new ones\n"},
        {"WatchDir=inbox\n", "RetryDelay=2000000000\n", ReloadKeepsTheOldSettings,
         "Failed to reload configuration: RetryDelay 2000000000 is outside its range 0..3600\n"},
    };
    for (const auto& row : rows) {
        // The messages carry the resolved path. If the site folder were reached through a symbolic
        // link, the unresolved name would not match the text.
        Site site;
        // The agent's working directory as the system names it, links resolved.
        const std::string dir = std::filesystem::canonical(site.dir()).string();
        // fmt::runtime is needed because the format string is put together at run time. {0}
        // becomes the site folder, and rows without it ignore the argument. A literal brace in a
        // row would have to be doubled.
        const std::string config = fmt::format(fmt::runtime("[Paths]\n" + row.paths +
                                                            "[API]\nBearerToken=secret-token-1234567890\n" + row.api),
                                               dir);
        const std::string line = fmt::format(fmt::runtime(row.line), dir);
        // These starts end by themselves, so run() can wait for the exit code and there is no
        // process left to stop.
        if (row.outcome == FailsAtStart) {
            site.writeConfig(config);
            EXPECT_EQ(site.run(), 1) << config;
            EXPECT_EQ(stripStamps(site.err()), line);
            EXPECT_FALSE(std::filesystem::exists(site.path("agent.log")));
            EXPECT_FALSE(std::filesystem::exists(site.path("status.json")));
            continue;
        }
        // A reload row needs an agent already running on good settings; its bad configuration is
        // written only later.
        site.writeConfig(row.outcome == WarnsAtStart ? config : kMinimalConfig);
        site.start();
        // Waiting for "running" keeps the two phases apart: a file rewritten too early could be
        // read as the first configuration instead of as a reload.
        ASSERT_TRUE(waitUntil([&] { return site.file("status.json").find("\"running\"") != std::string::npos; }))
            << config << site.err();
        if (row.outcome == WarnsAtStart) {
            EXPECT_NE(stripStamps(site.err()).find(line), std::string::npos) << site.err();
        } else {
            // Rewriting the file is the only trigger; the test sends no signal to ask for the
            // reload.
            site.writeConfig(config);
            EXPECT_TRUE(waitUntil([&] { return stripStamps(site.file("agent.log")).find(line) != std::string::npos; }))
                << config << site.file("agent.log");
            // This is checked after the refusal has appeared in the log, so that the missing
            // success line is not merely a line still to come.
            EXPECT_EQ(site.file("agent.log").find("Configuration reloaded successfully"), std::string::npos);
        }
        site.signal(SIGINT);
        // Exit code 0 on SIGINT also shows that the agent outlived the refused reload.
        EXPECT_EQ(site.wait(std::chrono::seconds(10)), 0);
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

    // The file is read once, without waiting, so the agent must have written it before it logs
    // "Agent is running".
    std::string status = site.file("status.json");
    // The match covers the whole file, which fixes the key order, the indentation and the absence
    // of a newline after the closing brace. With nothing processed yet, the name is empty and the
    // time is the year 1 value. The version also appears in the log texts expected here and in the
    // lock test, so they change together.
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
    // The exit is awaited before the files are read again, since the final status and the last log
    // lines are written during shutdown.
    ASSERT_EQ(site.wait(std::chrono::seconds(10)), 0);
    EXPECT_NE(site.file("status.json").find("\"status\": \"stopped\""), std::string::npos);

    std::string log = stripStamps(site.file("logs/agent.log"));
    EXPECT_NE(log.find("Tellmar v1.0.11 starting...\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Agent is running\n"), std::string::npos);
    // Searching for both lines as one string also demands that nothing is logged between them.
    EXPECT_NE(log.find("Service stopping...\nAll processing completed\n"), std::string::npos) << log;
    // The console gets the same lines as the file.
    EXPECT_EQ(stripStamps(site.out()), log);
}

// SIGTERM must lead to the same orderly end as SIGINT: exit code 0 and a final status of
// "stopped", not a process killed by the signal.
TEST(Startup, TerminatesOnSigterm) {
    Site site;
    site.writeConfig(kMinimalConfig);
    site.start();
    ASSERT_TRUE(waitUntil([&] { return site.file("status.json").find("\"running\"") != std::string::npos; }));
    site.signal(SIGTERM);
    ASSERT_EQ(site.wait(std::chrono::seconds(10)), 0);
    EXPECT_NE(site.file("status.json").find("\"stopped\""), std::string::npos);
}

TEST(Startup, WarnsWhenOthersCanReadTheConfiguration) {
    // 0644 gives group and others the read bit, 0600 gives it to the owner alone, so only the
    // first may cause the warning.
    for (unsigned mode : {0644u, 0600u}) {
        Site site;
        site.writeConfig(kMinimalConfig);
        // The mode is set explicitly before the start, so the result does not hang on the umask in
        // force when the file was created.
        std::filesystem::permissions(site.path("config.ini"), static_cast<std::filesystem::perms>(mode));
        site.start();
        ASSERT_TRUE(waitUntil([&] { return site.file("agent.log").find("Agent is running") != std::string::npos; }))
            << site.err();
        // {:04o} prints the mode in octal with a leading zero, 0644 for the first round. The path
        // is the resolved one, as the agent reports it.
        const std::string warning = fmt::format(
            "Warning: config.ini is readable by other users (mode {:04o}) and holds the bearer token and the PIN; "
            "restrict it with: chmod 600 {}\n",
            mode, (std::filesystem::canonical(site.dir()) / "config.ini").string());
        const std::string log = stripStamps(site.file("agent.log"));
        // Compares two truth values: the warning must be there for 0644 and must be missing for
        // 0600.
        EXPECT_EQ(log.find(warning) != std::string::npos, mode == 0644u) << std::oct << mode << "\n" << log;
        // The first and last occurrence are the same when the text appears once, and also when it
        // is absent, because both are then npos. The check therefore holds for both modes.
        EXPECT_EQ(log.find("readable by other users"), log.rfind("readable by other users")) << log;  // once
        site.signal(SIGINT);
        EXPECT_EQ(site.wait(std::chrono::seconds(10)), 0);
    }
}

// Without its lock the agent does not start, whatever keeps it from taking the lock: a
// second agent could otherwise work on the same folders. The refusal is one line that
// names the lock, the system's error and what to do, and nothing in the inbox is touched.
TEST(Startup, RefusesToStartWithoutItsLock) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        // Receives the full path of the lock; its parent folder exists by then.
        std::function<void(const fs::path&)> block;  // puts something in the lock's place
        const char* error;                           // the system's words for it
        // Root passes over permission bits, so the open would succeed and the case could not show
        // a refusal.
        bool rootOpensIt;                            // root is not kept from it
    };
    // The link points into a missing folder on purpose: a link to a missing file in an existing
    // folder could be opened by creating the file.
    const Case cases[] = {
        {"a directory", [](const fs::path& p) { fs::create_directories(p / "inside"); }, "is a directory", false},
        {"a link into a folder that is not there", [](const fs::path& p) { fs::create_symlink("gone/lock", p); },
         "no such file or directory", false},
        {"a file the agent may not open",
         [](const fs::path& p) {
             // The content is written first, because once all permissions are gone an ordinary
             // user could not open the file for writing.
             writeAll(p, "123\n");
             fs::permissions(p, fs::perms::none);
         },
         "permission denied", true},
    };
    const std::string receipt = "S;Bread;1.20;2;;;2;;3870000000017\nT;0\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.rootOpensIt && ::geteuid() == 0) continue;
        Site site;
        site.writeConfig("[Paths]\nWatchDir=inbox\nArchiveDir=archive\nErrorDir=error\nProcessingDir=processing\n"
                         "[API]\nBearerToken=secret-token-1234567890\n[Logging]\nFilePath=agent.log\nConsole=false\n");
        // The receipt is in place before the start, so an agent that ran without its lock would
        // have something to take.
        writeAll(site.path("inbox/R0001.INP"), receipt);
        fs::create_directories(site.path("processing"));
        c.block(site.path("processing/.kvxagent.lock"));

        site.start();
        // Stays empty while the process is still running, which tells "refused" from "runs
        // anyway".
        std::optional<int> code;
        // Ends on either outcome, the exit or the running agent, so a wrong start is noticed at
        // once instead of after the time limit. wait() with zero milliseconds only polls.
        ASSERT_TRUE(waitUntil([&] {
            code = site.wait(std::chrono::milliseconds(0));
            return code || site.file("agent.log").find("Agent is running") != std::string::npos;
        }));
        if (!code) {  // it runs without its lock: stop it to see what it did meanwhile
            site.signal(SIGINT);
            site.wait(std::chrono::seconds(10));
        }
        // An empty optional never equals 1, so an agent that had to be stopped fails here even if
        // it then ended cleanly.
        EXPECT_EQ(code, 1);
        const std::string lock = "processing/.kvxagent.lock";
        // The whole log is compared, so no further line may precede or follow the refusal. {0} is
        // the lock as a relative path and is used twice.
        EXPECT_EQ(stripStamps(site.file("agent.log")),
                  fmt::format("Tellmar v1.0.11 starting...\n"
                              "Failed to take the lock {0}: open {0}: {1}; without it nothing keeps a second agent "
                              "off these folders, so the agent does not start: remove what is in its place, or make "
                              "ProcessingDir a folder on this till's own disk that the agent may write, then start "
                              "again\n",
                              lock, c.error));
        EXPECT_EQ(site.file("inbox/R0001.INP"), receipt);
        for (const char* dir : {"archive", "error"})
            EXPECT_TRUE(!fs::exists(site.path(dir)) || fs::is_empty(site.path(dir))) << dir;
        // What blocks the lock must be the only entry left: the agent neither removed it nor moved
        // the receipt in beside it.
        std::vector<std::string> processing;
        for (const auto& e : fs::directory_iterator(site.path("processing")))
            processing.push_back(e.path().filename().string());
        EXPECT_EQ(processing, std::vector<std::string>{".kvxagent.lock"});
        EXPECT_FALSE(fs::exists(site.path("status.json")));
        // Gives the owner access again to the file whose permissions were removed. exists()
        // follows links, so the dangling link is skipped; permissions() would throw on it.
        if (fs::exists(site.path(lock))) fs::permissions(site.path(lock), fs::perms::owner_all);
    }
}

TEST(Startup, UnknownVerbsFailWrapped) {
    for (std::string verb : {"help", "Test", "STATUS"}) {
        Site site;
        // Without a configuration the run would write the template and exit with 0, never reaching
        // the unknown verb.
        site.writeConfig(kMinimalConfig);
        EXPECT_EQ(site.run({verb}), 1);
        // The verb is repeated as typed, capitals included. As this is the entire log, an unknown
        // verb must not log the "starting..." line either.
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
    // An unknown verb suits this test because it ends by itself and still has one line to log. The
    // exit code 1 comes from the verb, as in the test above.
    EXPECT_EQ(site.run({"help"}), 1);
    // The text after the colon is left open, since it is the reason the open failed. The leading
    // space separates the message from its stamp, which is not stripped here.
    EXPECT_NE(site.err().find(" Failed to open log file agent.log: "), std::string::npos) << site.err();
    // The line that would have gone to the log file must turn up on stdout instead of being lost.
    EXPECT_NE(site.out().find("Unknown action help"), std::string::npos);
}

}  // namespace
}  // namespace kvx::e2e
