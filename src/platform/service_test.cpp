/*
 * Checks the Linux side of the service host without an installed unit. The verb tests call the
 * public entry point with a name that should match no unit, while the unit tests compare plain
 * strings: the text that install writes, and the differences found in edited copies of it. The
 * last test makes a real foreground run and sends real signals to its own process, so a signal
 * left unhandled there would end the whole test program and not just fail one test.
 */
#include "platform/service.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/service-internal.h"

namespace kvx::platform {
namespace {

// A name that no machine has installed, so that no test can reach a real unit.
const ServiceIdentity kIdentity{"kvx-test-no-such-unit", "KVX test unit", "never installed"};

// Verbs match exactly, so "Install" and "start " with its trailing blank are refused, and an empty
// verb gives "Unknown action " with nothing after it. The same text is expected with or without
// systemd, so the verb has to be checked before the service manager is looked for.
TEST(ControlService, UnknownVerbsAreRefusedBeforeAnythingElse) {
    for (const char* verb : {"help", "Test", "STATUS", "Install", "", "start "}) {
        auto r = controlService(kIdentity, verb);
        ASSERT_FALSE(r) << verb;
        EXPECT_EQ(r.error().text(), std::string("Unknown action ") + verb);
    }
}

TEST(ControlService, EveryVerbNeedsTheServiceManager) {
    // This directory exists when systemd is the running init system, the same sign that
    // sd_booted() looks for.
    if (exists("/run/systemd/system")) GTEST_SKIP() << "systemd runs here; the verbs would reach it";
    for (const char* verb : {"install", "uninstall", "start", "stop", "restart"}) {
        auto r = controlService(kIdentity, verb);
        ASSERT_FALSE(r) << verb;
        EXPECT_EQ(r.error().text(), "systemd is not running on this machine") << verb;
    }
}

// systemd expands % specifiers, so each % is doubled in all three values. Only ExecStart is
// quoted, with inner quotes and backslashes escaped: /srv/%h/kvx\agent becomes
// "/srv/%%h/kvx\\agent", while its directory is plain /srv/%%h. A line break in the display name
// becomes a blank, or the rest would start a new line in the unit.
TEST(SystemdUnit, RestartsAMinuteAfterAFailureAndQuotesWhatItTakesOver) {
    struct Case {
        std::string displayName, exe, description, execStart, workingDirectory;
    };
    const Case cases[] = {
        {"Tellmar - Automatic", "/opt/tellmar/kvxagent", "Tellmar - Automatic", "\"/opt/tellmar/kvxagent\"",
         "/opt/tellmar"},
        {"Agent 100%", "/opt/Tell mar/kvx\"agent", "Agent 100%%", "\"/opt/Tell mar/kvx\\\"agent\"",
         "/opt/Tell mar"},
        {"two\nlines", "/srv/%h/kvx\\agent", "two lines", "\"/srv/%%h/kvx\\\\agent\"", "/srv/%%h"},
    };
    for (const Case& c : cases) {
        // Description= is taken from the display name; the word "unused" would show up in the
        // compared text if the description field were used.
        const ServiceIdentity id{"Tellmar", c.displayName, "unused"};
        EXPECT_EQ(systemdUnitText(id, c.exe),
                  "[Unit]\n"
                  "Description=" + c.description + "\n"
                  "\n"
                  "[Service]\n"
                  "Type=simple\n"
                  "ExecStart=" + c.execStart + "\n"
                  "WorkingDirectory=" + c.workingDirectory + "\n"
                  "Restart=on-failure\n"
                  "RestartSec=60\n"
                  "\n"
                  "[Install]\n"
                  "WantedBy=multi-user.target\n")
            << c.exe;
    }
}

// The unit's settings against those of the unit install writes, as the agent's check at a
// start under systemd sees them.
TEST(SystemdUnit, SettingsThatDifferFromWhatInstallWrites) {
    const ServiceIdentity id{"Tellmar", "Tellmar - Automatic", "unused"};
    // The blank in the path makes the quotes matter: unquoted, systemd would take /opt/tell as the
    // program.
    const std::string exe = "/opt/tell mar/kvxagent";
    const std::string installed = systemdUnitText(id, exe);
    const std::string command = "systemctl edit --full Tellmar.service";
    // The text to replace must occur in the unit: otherwise find gives npos and replace throws
    // std::out_of_range, so a case can't silently compare an unedited unit.
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = installed;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    struct Case {
        const char* what;
        std::string unit;
        std::vector<ServiceSettingDifference> expected;
    };
    // Restart and RestartSec count as one setting, so changing 60 to 5 reports both keys together,
    // and removing both gives "none". The image path comes before the recovery actions.
    const Case cases[] = {
        {"as install writes it", installed, {}},
        {"edited with blanks, comments and CR LF line ends",
         "# drop-in\r\n[Service]\r\n  ExecStart = \"/opt/tell mar/kvxagent\"\r\n; note\r\nRestart=on-failure\r\n"
         "RestartSec=60\r\n",
         {}},
        {"unquoted",
         replaced("ExecStart=\"/opt/tell mar/kvxagent\"", "ExecStart=/opt/tell mar/kvxagent"),
         {{"image path", "ExecStart=/opt/tell mar/kvxagent", "ExecStart=\"/opt/tell mar/kvxagent\"", command}}},
        {"no restart",
         replaced("Restart=on-failure\nRestartSec=60\n", ""),
         {{"recovery actions", "none", "Restart=on-failure RestartSec=60", command}}},
        {"a restart after 5 s",
         replaced("RestartSec=60", "RestartSec=5"),
         {{"recovery actions", "Restart=on-failure RestartSec=5", "Restart=on-failure RestartSec=60", command}}},
        {"the keys outside [Service] count for nothing",
         "[Unit]\nExecStart=\"/opt/tell mar/kvxagent\"\nRestart=on-failure\nRestartSec=60\n",
         {{"image path", "none", "ExecStart=\"/opt/tell mar/kvxagent\"", command},
          {"recovery actions", "none", "Restart=on-failure RestartSec=60", command}}},
    };
    for (const Case& c : cases) {
        const auto got = unitDifferences(id, exe, c.unit);
        // Must stop the test on a mismatch, because the loop below indexes the expected list by
        // the size of the actual one.
        ASSERT_EQ(got.size(), c.expected.size()) << c.what;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].setting, c.expected[i].setting) << c.what;
            EXPECT_EQ(got[i].found, c.expected[i].found) << c.what;
            EXPECT_EQ(got[i].expected, c.expected[i].expected) << c.what;
            EXPECT_EQ(got[i].command, c.expected[i].command) << c.what;
        }
    }
}

// The two calls treat a missing unit differently: the comparison fails, while the quoting succeeds
// with an empty optional.
TEST(SystemdUnit, AUnitThatIsNotInstalledIsNotCompared) {
    auto r = compareServiceSettings(kIdentity);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "service kvx-test-no-such-unit is not installed");
    auto quoted = quoteServiceImagePath(kIdentity);
    ASSERT_TRUE(quoted);
    EXPECT_EQ(*quoted, std::nullopt);
}

// Records the calls and asks for the stop from inside Start, as an operator's Ctrl-C would;
// a second signal comes while it stops. It also notes whether a thread that the run starts
// could take a stop signal: a handler on such a thread could run at any moment of the stop.
class SignallingHandler : public ServiceHandler {
public:
    explicit SignallingHandler(int sig) : sig_(sig) {}
    void Start() override {
        calls.push_back("Start");
        // A new thread inherits the signal mask of its creator, so this one shows what the run had
        // blocked before calling Start. The join makes the flag safe to read later.
        std::thread([this] {
            sigset_t mask;
            ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
            // True if even one of the two signals is unblocked.
            workerTakesStopSignals = !sigismember(&mask, SIGINT) || !sigismember(&mask, SIGTERM);
        }).join();
        ::kill(::getpid(), sig_);
    }
    void Stop() override {
        calls.push_back("Stop");
        ::kill(::getpid(), sig_);
    }
    std::vector<std::string> calls;
    // Starts as true so that the test fails if Start never gets to measure it.
    bool workerTakesStopSignals = true;

private:
    int sig_;
};

TEST(RunService, ForegroundRunEndsOnInterruptOrTerminateAndTakesASecondOneDuringTheStop) {
    for (int sig : {SIGINT, SIGTERM}) {
        SignallingHandler handler(sig);
        auto r = runService(kIdentity, handler);
        ASSERT_TRUE(r) << r.error().text();
        // Still alive here: the second signal did not end the process.
        EXPECT_EQ(handler.calls, (std::vector<std::string>{"Start", "Stop"})) << sig;
        EXPECT_FALSE(handler.workerTakesStopSignals) << sig;
    }
    // The caller's signal mask is back as it was.
    sigset_t mask;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    // Holds only when the test process itself began with both signals unblocked.
    EXPECT_FALSE(sigismember(&mask, SIGINT));
    EXPECT_FALSE(sigismember(&mask, SIGTERM));
}

}  // namespace
}  // namespace kvx::platform
