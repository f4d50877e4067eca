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

TEST(ControlService, UnknownVerbsAreRefusedBeforeAnythingElse) {
    for (const char* verb : {"help", "Test", "STATUS", "Install", "", "start "}) {
        auto r = controlService(kIdentity, verb);
        ASSERT_FALSE(r) << verb;
        EXPECT_EQ(r.error().text(), std::string("Unknown action ") + verb);
    }
}

TEST(ControlService, EveryVerbNeedsTheServiceManager) {
    if (exists("/run/systemd/system")) GTEST_SKIP() << "systemd runs here; the verbs would reach it";
    for (const char* verb : {"install", "uninstall", "start", "stop", "restart"}) {
        auto r = controlService(kIdentity, verb);
        ASSERT_FALSE(r) << verb;
        EXPECT_EQ(r.error().text(), "systemd is not running on this machine") << verb;
    }
}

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

// Records the calls and asks for the stop from inside Start, as an operator's Ctrl-C would;
// a second signal comes while it stops. It also notes whether a thread that the run starts
// could take a stop signal: a handler on such a thread could run at any moment of the stop.
class SignallingHandler : public ServiceHandler {
public:
    explicit SignallingHandler(int sig) : sig_(sig) {}
    void Start() override {
        calls.push_back("Start");
        std::thread([this] {
            sigset_t mask;
            ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
            workerTakesStopSignals = !sigismember(&mask, SIGINT) || !sigismember(&mask, SIGTERM);
        }).join();
        ::kill(::getpid(), sig_);
    }
    void Stop() override {
        calls.push_back("Stop");
        ::kill(::getpid(), sig_);
    }
    std::vector<std::string> calls;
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
    EXPECT_FALSE(sigismember(&mask, SIGINT));
    EXPECT_FALSE(sigismember(&mask, SIGTERM));
}

}  // namespace
}  // namespace kvx::platform
