// The service host against the real service control manager (wine's, on the build machine).
// Only a service of a test name is installed, never started, and always removed again.
#include "platform/service.h"

#include <gtest/gtest.h>

#include "platform/service-internal.h"

#include <windows.h>

#include <string>
#include <vector>

namespace kvx::platform {
namespace {

const ServiceIdentity kIdentity{"KvxPlatformTestService", "KVX platform test service", "installed by platform_tests"};

bool canManageServices() {
    SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!scm) return false;
    ::CloseServiceHandle(scm);
    return true;
}

bool eventSourceRegistered(const std::wstring& name) {
    HKEY key;
    const std::wstring path = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + name;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    DWORD types = 0, size = sizeof types;
    LONG rc = ::RegQueryValueExW(key, L"TypesSupported", nullptr, nullptr, reinterpret_cast<BYTE*>(&types), &size);
    ::RegCloseKey(key);
    return rc == ERROR_SUCCESS && types == 7;
}

// The configuration the SCM holds for the test service.
struct Installed {
    std::wstring binaryPath, displayName;
    DWORD startType = 0, serviceType = 0;
    std::wstring account, description;
    DWORD preshutdownTimeout = 0;  // 0: the manager does not tell
    DWORD error = 0;  // why the configuration could not be read
};

Installed installedConfig(const std::wstring& name) {
    Installed out;
    SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE svc = ::OpenServiceW(scm, name.c_str(), SERVICE_QUERY_CONFIG);
    if (!svc) out.error = ::GetLastError();
    std::vector<BYTE> buf(8192);
    DWORD needed = 0;
    if (svc && ::QueryServiceConfigW(svc, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data()),
                                     static_cast<DWORD>(buf.size()), &needed)) {
        auto* c = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
        out.binaryPath = c->lpBinaryPathName ? c->lpBinaryPathName : L"";
        out.displayName = c->lpDisplayName ? c->lpDisplayName : L"";
        out.account = c->lpServiceStartName ? c->lpServiceStartName : L"";
        out.startType = c->dwStartType;
        out.serviceType = c->dwServiceType;
    }
    if (svc && ::QueryServiceConfig2W(svc, SERVICE_CONFIG_DESCRIPTION, buf.data(), static_cast<DWORD>(buf.size()),
                                      &needed)) {
        auto* d = reinterpret_cast<SERVICE_DESCRIPTIONW*>(buf.data());
        out.description = d->lpDescription ? d->lpDescription : L"";
    }
    if (svc && ::QueryServiceConfig2W(svc, SERVICE_CONFIG_PRESHUTDOWN_INFO, buf.data(),
                                      static_cast<DWORD>(buf.size()), &needed))
        out.preshutdownTimeout = reinterpret_cast<SERVICE_PRESHUTDOWN_INFO*>(buf.data())->dwPreshutdownTimeout;
    if (svc) ::CloseServiceHandle(svc);
    if (scm) ::CloseServiceHandle(scm);
    return out;
}

// The system's own text for an error code (wine's differ from Windows').
std::string serviceErrorText(DWORD code) {
    wchar_t* buf = nullptr;
    DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                               nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                               reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string out;
    for (DWORD i = 0; i < n; ++i) out += static_cast<char>(buf[i]);  // the texts are ASCII
    ::LocalFree(buf);
    while (!out.empty() && (out.back() == '\r' || out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

TEST(Win32Service, UnknownVerbsAreRefusedBeforeAnythingElse) {
    for (const char* verb : {"help", "Test", "STATUS", "Install", "", "start "}) {
        auto r = controlService(kIdentity, verb);
        ASSERT_FALSE(r) << verb;
        EXPECT_EQ(r.error().text(), std::string("Unknown action ") + verb);
    }
}

TEST(Win32Service, InstallRegistersTheServiceAndItsEventSourceOnce) {
    if (!canManageServices()) GTEST_SKIP() << "no right to manage services here";
    (void)controlService(kIdentity, "uninstall");  // left over from an interrupted run

    auto installed = controlService(kIdentity, "install");
    ASSERT_TRUE(installed) << installed.error().text();
    Installed cfg = installedConfig(L"KvxPlatformTestService");
    EXPECT_EQ(cfg.error, 0u);
    wchar_t exe[MAX_PATH];
    ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
    EXPECT_EQ(cfg.binaryPath, L"\"" + std::wstring(exe) + L"\"");
    EXPECT_EQ(cfg.displayName, L"KVX platform test service");
    EXPECT_EQ(cfg.description, L"installed by platform_tests");
    EXPECT_EQ(cfg.startType, static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_TRUE(cfg.serviceType & SERVICE_WIN32_OWN_PROCESS);
    EXPECT_TRUE(cfg.account.empty() || cfg.account == L"LocalSystem") << cfg.account.size();
    EXPECT_TRUE(eventSourceRegistered(L"KvxPlatformTestService"));
    // Where the manager can tell it at all; the failure actions no manager here can.
    if (cfg.preshutdownTimeout != 0) {
        EXPECT_EQ(cfg.preshutdownTimeout, 45000u);
    }

    auto again = controlService(kIdentity, "install");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "service KvxPlatformTestService already exists");

    auto removed = controlService(kIdentity, "uninstall");
    ASSERT_TRUE(removed) << removed.error().text();
    EXPECT_FALSE(eventSourceRegistered(L"KvxPlatformTestService"));

    auto gone = controlService(kIdentity, "uninstall");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text(), "service KvxPlatformTestService is not installed");
}

// Wine's service manager takes these settings without storing them, so what the install
// verb hands over is checked here rather than read back.
TEST(Win32Service, FailureActionsRestartAfterAMinuteAndForgetAfterADay) {
    win32::FailureActions failure;
    const SERVICE_FAILURE_ACTIONSW& info = failure.info;
    EXPECT_EQ(info.dwResetPeriod, 86400u);
    EXPECT_EQ(info.lpRebootMsg, nullptr);
    EXPECT_EQ(info.lpCommand, nullptr);
    ASSERT_EQ(info.cActions, 3u);
    ASSERT_EQ(info.lpsaActions, failure.actions.data());
    for (DWORD i = 0; i < info.cActions; ++i) {
        EXPECT_EQ(info.lpsaActions[i].Type, SC_ACTION_RESTART) << "failure " << i + 1;
        EXPECT_EQ(info.lpsaActions[i].Delay, 60000u) << "failure " << i + 1;
    }
}

TEST(Win32Service, PreshutdownTimeoutCoversTheStopsWaitForFilesInFlight) {
    // The agent waits up to 30 s for files in flight, then writes its status.
    EXPECT_EQ(win32::preshutdownInfo().dwPreshutdownTimeout, 45000u);
    EXPECT_GT(win32::preshutdownInfo().dwPreshutdownTimeout, 30000u);
}

TEST(Win32Service, VerbsOnAMissingServiceCarryTheManagersText) {
    if (!canManageServices()) GTEST_SKIP() << "no right to manage services here";
    for (const char* verb : {"start", "stop", "restart"}) {
        auto r = controlService(kIdentity, verb);
        ASSERT_FALSE(r) << verb;
        EXPECT_EQ(r.error().text(), serviceErrorText(ERROR_SERVICE_DOES_NOT_EXIST)) << verb;
    }
}

TEST(Win32Service, ProcessStartedOutsideTheManagerIsInteractive) { EXPECT_TRUE(isInteractive()); }

// Records the calls and asks for the stop from inside Start, as an operator's Ctrl-C would.
class CtrlCHandler : public ServiceHandler {
public:
    explicit CtrlCHandler(DWORD event) : event_(event) {}
    void Start() override {
        calls.push_back("Start");
        ::GenerateConsoleCtrlEvent(event_, 0);
    }
    void Stop() override { calls.push_back("Stop"); }
    std::vector<std::string> calls;

private:
    DWORD event_;
};

TEST(Win32Service, ForegroundRunEndsOnCtrlCOrCtrlBreak) {
    // A console of our own to raise the events in; the test's output stays where it was.
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE), err = ::GetStdHandle(STD_ERROR_HANDLE),
           in = ::GetStdHandle(STD_INPUT_HANDLE);
    bool allocated = ::AllocConsole();
    ::SetStdHandle(STD_OUTPUT_HANDLE, out);
    ::SetStdHandle(STD_ERROR_HANDLE, err);
    ::SetStdHandle(STD_INPUT_HANDLE, in);
    DWORD count = 0, pids[4];
    count = ::GetConsoleProcessList(pids, 4);
    if (!allocated && count == 0) GTEST_SKIP() << "no console can be had here";
    for (DWORD event : {static_cast<DWORD>(CTRL_C_EVENT), static_cast<DWORD>(CTRL_BREAK_EVENT)}) {
        CtrlCHandler handler(event);
        auto r = runService(kIdentity, handler);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(handler.calls, (std::vector<std::string>{"Start", "Stop"})) << event;
    }
    if (allocated) ::FreeConsole();
}

}  // namespace
}  // namespace kvx::platform
