// The service host against the real service control manager (wine's, on the build machine).
// Only a service of a test name is installed, never started, and always removed again.
#include "platform/service.h"

#include <gtest/gtest.h>

#include "platform/service-internal.h"
#include "platform/win32-internal.h"

#include <windows.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace kvx::platform {
namespace {

// Exercises service installation, removal, settings comparison and the foreground run, and checks
// the outcome by asking the system through separate Win32 calls. The tests that install a real
// service share this one identity, so they cannot run at the same time on one machine; each clears
// leftovers, installs, checks and uninstalls again. Tests that need the service manager's full
// rights skip themselves when these are missing. The comparison rules are tested apart from that,
// on settings built in memory, so they run without such rights.
const ServiceIdentity kIdentity{"KvxPlatformTestService", "KVX platform test service", "installed by platform_tests"};

// Tries to open the manager with full access, the rights that creating and deleting services call
// for. A process without them gets a null handle, and the calling test skips instead of failing.
bool canManageServices() {
    SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!scm) return false;
    ::CloseServiceHandle(scm);
    return true;
}

// Both the key and its value have to be there: a key without TypesSupported, or with a value other
// than 7, counts as not registered. After an uninstall the missing key alone gives false.
bool eventSourceRegistered(const std::wstring& name) {
    HKEY key;
    const std::wstring path = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + name;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    // size goes in as the room available and comes back as the bytes stored, so it has to start at
    // four. types starts at 0, which can never pass for the expected 7.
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

// Reads the configuration with plain Win32 calls, so that the install verb is not checked by the
// reader that belongs to the same code. A query that fails leaves its fields at their defaults.
Installed installedConfig(const std::wstring& name) {
    Installed out;
    SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE svc = ::OpenServiceW(scm, name.c_str(), SERVICE_QUERY_CONFIG);
    // Taken at once, before the next call can replace the thread's last error. It is the only
    // failure recorded here; with svc null, all three queries below are skipped.
    if (!svc) out.error = ::GetLastError();
    // One buffer serves all three queries. The structures hold pointers to strings stored further
    // on in the same buffer, so each string is copied into out before the next query overwrites
    // it.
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
    // A manager that does not know this level fails the call, and the time-out stays 0, which the
    // install test takes as not told.
    if (svc && ::QueryServiceConfig2W(svc, SERVICE_CONFIG_PRESHUTDOWN_INFO, buf.data(),
                                      static_cast<DWORD>(buf.size()), &needed))
        out.preshutdownTimeout = reinterpret_cast<SERVICE_PRESHUTDOWN_INFO*>(buf.data())->dwPreshutdownTimeout;
    if (svc) ::CloseServiceHandle(svc);
    if (scm) ::CloseServiceHandle(scm);
    return out;
}

// The system's own text for an error code (wine's differ from Windows').
std::string serviceErrorText(DWORD code) {
    // The system allocates the text and stores its address here, hence the cast of a pointer to a
    // pointer below; LocalFree gives it back. If no text is found, n is 0 and the result is an
    // empty string.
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

// Verbs are matched exactly: a capital letter or a trailing space is enough for a refusal, and the
// empty verb gives "Unknown action " with nothing after it. No rights are checked first, because
// the refusal must come before the service manager matters.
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
    // Read through separate handles once the install verb has returned, so this is what the
    // manager stored, not what the verb meant to store.
    Installed cfg = installedConfig(L"KvxPlatformTestService");
    EXPECT_EQ(cfg.error, 0u);
    wchar_t exe[MAX_PATH];
    ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
    // The quotes matter: without them, Windows tries a path with spaces piece by piece, and
    // C:\Program Files\x.exe could start C:\Program.exe.
    EXPECT_EQ(cfg.binaryPath, L"\"" + std::wstring(exe) + L"\"");
    EXPECT_EQ(cfg.displayName, L"KVX platform test service");
    EXPECT_EQ(cfg.description, L"installed by platform_tests");
    EXPECT_EQ(cfg.startType, static_cast<DWORD>(SERVICE_AUTO_START));
    // A set of flags, so the bit is tested rather than the whole value, which may carry others.
    EXPECT_TRUE(cfg.serviceType & SERVICE_WIN32_OWN_PROCESS);
    // An install that names no account gets LocalSystem; a manager may report that by name or as
    // nothing.
    EXPECT_TRUE(cfg.account.empty() || cfg.account == L"LocalSystem") << cfg.account.size();
    EXPECT_TRUE(eventSourceRegistered(L"KvxPlatformTestService"));
    // Where the manager can tell it at all; the failure actions no manager here can.
    if (cfg.preshutdownTimeout != 0) {
        EXPECT_EQ(cfg.preshutdownTimeout, 45000u);
    }

    // A second install must fail and leave the first in place, which the uninstall below then
    // relies on.
    auto again = controlService(kIdentity, "install");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "service KvxPlatformTestService already exists");

    auto removed = controlService(kIdentity, "uninstall");
    ASSERT_TRUE(removed) << removed.error().text();
    // Uninstall has to take the event source away too, or its registry key would outlive the
    // service.
    EXPECT_FALSE(eventSourceRegistered(L"KvxPlatformTestService"));

    auto gone = controlService(kIdentity, "uninstall");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text(), "service KvxPlatformTestService is not installed");
}

// Wine's service manager takes these settings without storing them, so what the install
// verb hands over is checked here rather than read back.
TEST(Win32Service, FailureActionsRestartAfterAMinuteAndForgetAfterADay) {
    // The object is kept in a named variable because info.lpsaActions points into its own actions
    // array; the pointer is good only as long as the object lives.
    win32::FailureActions failure;
    const SERVICE_FAILURE_ACTIONSW& info = failure.info;
    EXPECT_EQ(info.dwResetPeriod, 86400u);
    EXPECT_EQ(info.lpRebootMsg, nullptr);
    EXPECT_EQ(info.lpCommand, nullptr);
    // Asserted before the loop, which reads through the pointer up to this count. The manager
    // repeats the last action for further failures, so the third restart also stands for every
    // later one.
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
    // Keeps the relation as well as the number: if the time-out is ever lowered to 30 s or less,
    // this fails even when the line above was changed along with it.
    EXPECT_GT(win32::preshutdownInfo().dwPreshutdownTimeout, 30000u);
}

// What the settings check makes of what the service manager holds, against what install sets.
TEST(Win32ServiceSettings, DifferencesFromWhatInstallSets) {
    const ServiceIdentity id{"Tellmar", "", ""};
    const std::wstring exe = L"C:\\Program Files\\Tellmar\\kvxagent.exe";
    const std::vector<SC_ACTION> restarts(3, SC_ACTION{SC_ACTION_RESTART, 60000});
    // The baseline: quoted path, three restarts, reset period in seconds, pre-shutdown time-out in
    // milliseconds. Mind the two units when adding a case.
    const win32::InstalledSettings asInstalled{L"\"" + exe + L"\"", restarts, 86400, 45000};
    // Unescaped, the argument reads "\"C:\Program Files\Tellmar\kvxagent.exe\"". The outer quotes
    // are used up by the command line; the inner, escaped ones reach the stored path. sc.exe also
    // needs the space after binPath=.
    const std::string imageCommand =
        "sc.exe config Tellmar binPath= \"\\\"C:\\Program Files\\Tellmar\\kvxagent.exe\\\"\"";
    const std::string recoveryCommand =
        "sc.exe failure Tellmar reset= 86400 actions= restart/60000/restart/60000/restart/60000";
    // Delays are shown to the reader in seconds but handed to sc.exe in milliseconds, so 60000 in
    // the command is 60 s here.
    const std::string recoveryWanted =
        "restart after 60 s, restart after 60 s, restart after 60 s; reset after 86400 s";
    const std::string preshutdownCommand =
        "reg add \"HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tellmar\" /v PreshutdownTimeout /t REG_DWORD /d 45000 "
        "/f (in force once Windows has restarted)";
    struct Case {
        const char* what;
        win32::InstalledSettings found;
        std::vector<ServiceSettingDifference> expected;
    };
    // Copies the baseline and applies one change to the copy, so every setting a case does not
    // touch matches and must not show up in its expected list.
    auto with = [&](auto change) {
        win32::InstalledSettings s = asInstalled;
        change(s);
        return s;
    };
    // Two kinds of absence are kept apart: emplace() makes an empty list, reported as "none",
    // while reset() leaves no value, reported as "not told by the service manager". The image path
    // matches in any letter case, but missing quotes or an added flag count as a difference. When
    // several settings differ, the expected order is recovery actions before pre-shutdown
    // time-out.
    const Case cases[] = {
        {"as install sets them", asInstalled, {}},
        {"the path in other letter case", with([](auto& s) { s.imagePath = L"\"c:\\program files\\TELLMAR\\KVXAGENT.EXE\""; }), {}},
        {"unquoted, with a space",
         with([&](auto& s) { s.imagePath = exe; }),
         {{"image path", "C:\\Program Files\\Tellmar\\kvxagent.exe", "\"C:\\Program Files\\Tellmar\\kvxagent.exe\"",
           imageCommand}}},
        {"another program",
         with([](auto& s) { s.imagePath = L"\"C:\\TELLMAR\\kvxagent.exe\" --flag"; }),
         {{"image path", "\"C:\\TELLMAR\\kvxagent.exe\" --flag", "\"C:\\Program Files\\Tellmar\\kvxagent.exe\"",
           imageCommand}}},
        {"no recovery actions",
         with([](auto& s) { s.failureActions.emplace(); s.failureResetSeconds = 0; }),
         {{"recovery actions", "none", recoveryWanted, recoveryCommand}}},
        {"other recovery actions",
         with([](auto& s) {
             s.failureActions = {{SC_ACTION_RESTART, 60000}, {SC_ACTION_NONE, 0}};
             // INFINITE is worded as "never reset" instead of being printed as a number of
             // seconds.
             s.failureResetSeconds = INFINITE;
         }),
         {{"recovery actions", "restart after 60 s, no action after 0 s; never reset", recoveryWanted, recoveryCommand}}},
        {"the manager's default pre-shutdown time-out",
         with([](auto& s) { s.preshutdownTimeoutMs = 180000; }),
         {{"pre-shutdown time-out", "180 s", "45 s", preshutdownCommand}}},
        {"a manager that tells neither",
         with([](auto& s) { s.failureActions.reset(); s.preshutdownTimeoutMs.reset(); }),
         {{"recovery actions", "not told by the service manager", recoveryWanted, recoveryCommand},
          {"pre-shutdown time-out", "not told by the service manager", "45 s", preshutdownCommand}}},
    };
    for (const Case& c : cases) {
        const auto got = win32::settingDifferences(id, exe, c.found);
        // Asserted, not just expected, because the loop indexes both lists by the same i.
        ASSERT_EQ(got.size(), c.expected.size()) << c.what;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].setting, c.expected[i].setting) << c.what;
            EXPECT_EQ(got[i].found, c.expected[i].found) << c.what;
            EXPECT_EQ(got[i].expected, c.expected[i].expected) << c.what;
            EXPECT_EQ(got[i].command, c.expected[i].command) << c.what;
        }
    }
}

// Wine's ntdll exports this function and Windows' does not. GetModuleHandleW adds no reference to
// the module, so there is nothing to free.
bool underWine() {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

// One row of the reader's table: the setting as the manager holds it and as install sets it.
void printRow(const char* setting, const std::string& found, const std::string& wanted) {
    // Equality is tested first, so a value wine does keep is still reported as matching. Wine
    // excuses only an absent value; a wrong one reads "differs" there too.
    const char* verdict = found == wanted ? "as install sets it"
                          : underWine() && (found == "none" || found == "not told")
                              ? "wine keeps no value"
                              : "differs";
    std::printf("service setting | %s | found: %s | install sets: %s | %s\n", setting, found.c_str(), wanted.c_str(),
                verdict);
}

void printSettings(const win32::InstalledSettings& s, const std::wstring& wantedPath) {
    printRow("image path", win32::narrow(s.imagePath), win32::narrow(wantedPath));
    std::string actions = "not told";
    if (s.failureActions) {
        // An empty list prints "none" and skips the loop. Otherwise the text starts empty, so the
        // first action gets no leading slash, and three restarts build exactly the string compared
        // with below.
        actions = s.failureActions->empty() ? "none" : "";
        for (const SC_ACTION& a : *s.failureActions)
            actions += fmt::format("{}{}/{}", actions.empty() ? "" : "/", a.Type == SC_ACTION_RESTART ? "restart" : "other", a.Delay);
        if (!s.failureActions->empty()) actions += fmt::format(" reset {}", s.failureResetSeconds);
    }
    printRow("recovery actions", actions, "restart/60000/restart/60000/restart/60000 reset 86400");
    printRow("pre-shutdown time-out", s.preshutdownTimeoutMs ? std::to_string(*s.preshutdownTimeoutMs) : "not told", "45000");
}

// The reader over a service installed by install, then altered as an installer engine may
// leave it (the calls sc.exe config and failure make): read back, compared, and the quotes
// put on the image path. Prints the reader's table (scripts/test-windows.sh shows it).
TEST(Win32ServiceSettings, ReadBackAfterInstallAndAfterAChange) {
    if (!canManageServices()) GTEST_SKIP() << "no right to manage services here";
    (void)controlService(kIdentity, "uninstall");
    auto installed = controlService(kIdentity, "install");
    ASSERT_TRUE(installed) << installed.error().text();
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    // The form install is expected to store; the tables after install and after the change are
    // both compared with it.
    const std::wstring quotedSelf = L"\"" + std::wstring(self) + L"\"";

    auto found = win32::readInstalledSettings(kIdentity);
    ASSERT_TRUE(found) << found.error().text();
    std::printf("service settings after install:\n");
    printSettings(*found, quotedSelf);
    EXPECT_EQ(found->imagePath, quotedSelf);
    auto differences = compareServiceSettings(kIdentity);
    ASSERT_TRUE(differences) << differences.error().text();
    for (const auto& d : *differences) {
        // Only what the manager here does not keep may differ.
        const bool notKept = d.found == "none" || d.found == "not told by the service manager";
        // On Windows no difference at all is accepted straight after an install. Under wine a
        // setting may be absent, but a stored value that differs still fails.
        EXPECT_TRUE(underWine() && notKept) << d.setting << ": " << d.found;
    }

    // An unquoted path with a space that names a file, the manager's default pre-shutdown
    // time-out and no recovery actions.
    wchar_t temp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, temp);
    // The space is put in the directory and the file name, so the path needs quotes whatever the
    // temporary directory is called.
    const std::wstring dir = std::wstring(temp) + L"kvx service test";
    const std::wstring spaced = dir + L"\\kvx agent.exe";
    ::CreateDirectoryW(dir.c_str(), nullptr);
    HANDLE file = ::CreateFileW(spaced.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    ::CloseHandle(file);
    {
        SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        SC_HANDLE svc = ::OpenServiceW(scm, L"KvxPlatformTestService", SERVICE_CHANGE_CONFIG);
        ASSERT_NE(svc, nullptr);
        // SERVICE_NO_CHANGE and the null arguments leave every other setting as install made it;
        // only the image path is replaced, stored without quotes.
        EXPECT_TRUE(::ChangeServiceConfigW(svc, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, spaced.c_str(),
                                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
        SERVICE_FAILURE_ACTIONSW none{};
        (void)::ChangeServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS, &none);
        SERVICE_PRESHUTDOWN_INFO preshutdown{180000};
        (void)::ChangeServiceConfig2W(svc, SERVICE_CONFIG_PRESHUTDOWN_INFO, &preshutdown);
        ::CloseServiceHandle(svc);
        ::CloseServiceHandle(scm);
    }
    found = win32::readInstalledSettings(kIdentity);
    ASSERT_TRUE(found) << found.error().text();
    std::printf("service settings after the change:\n");
    printSettings(*found, quotedSelf);
    EXPECT_EQ(found->imagePath, spaced);
    // Checked only where the manager reports the value; the result of setting it is ignored above
    // for the same reason.
    if (found->preshutdownTimeoutMs) {
        EXPECT_EQ(*found->preshutdownTimeoutMs, 180000u);
    }
    differences = compareServiceSettings(kIdentity);
    ASSERT_TRUE(differences) << differences.error().text();
    // front() on an empty list is undefined, so the test has to end here if nothing was found. The
    // image path is expected first, ahead of whatever else differs.
    ASSERT_FALSE(differences->empty());
    EXPECT_EQ(differences->front().setting, "image path");
    EXPECT_EQ(differences->front().found, win32::narrow(spaced));

    auto quoted = quoteServiceImagePath(kIdentity);
    ASSERT_TRUE(quoted) << quoted.error().text();
    // The value is the new image path when the service was changed, and nullopt when there was
    // nothing to quote, as the second call below shows.
    EXPECT_EQ(*quoted, std::optional<std::string>("\"" + win32::narrow(spaced) + "\""));
    found = win32::readInstalledSettings(kIdentity);
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(found->imagePath, L"\"" + spaced + L"\"");
    // Quoted now: nothing more to mend.
    quoted = quoteServiceImagePath(kIdentity);
    ASSERT_TRUE(quoted) << quoted.error().text();
    EXPECT_EQ(*quoted, std::nullopt);

    ASSERT_TRUE(controlService(kIdentity, "uninstall"));
    ::DeleteFileW(spaced.c_str());
    ::RemoveDirectoryW(dir.c_str());
    // With the service gone the comparison must fail with an error, not return an empty list,
    // which would mean that everything matches.
    auto gone = compareServiceSettings(kIdentity);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text(), "service KvxPlatformTestService is not installed");
}

// Relies on the service being absent, which the installing tests see to by uninstalling. The
// expected text is fetched from the system, so it fits both Windows' and wine's wording.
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
        // Recorded before the event is raised, so "Start" stands ahead of the "Stop" that the
        // event brings about. Group 0 sends the event to every process that shares the console.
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
    // Fails when the process already has a console, which is then used as it is. A new console may
    // replace the standard handles, hence the saving above and the restoring below.
    bool allocated = ::AllocConsole();
    ::SetStdHandle(STD_OUTPUT_HANDLE, out);
    ::SetStdHandle(STD_ERROR_HANDLE, err);
    ::SetStdHandle(STD_INPUT_HANDLE, in);
    DWORD count = 0, pids[4];
    // Only zero or not zero matters: zero means no console is attached, so no event could be
    // raised and the run would have nothing to end it.
    count = ::GetConsoleProcessList(pids, 4);
    if (!allocated && count == 0) GTEST_SKIP() << "no console can be had here";
    for (DWORD event : {static_cast<DWORD>(CTRL_C_EVENT), static_cast<DWORD>(CTRL_BREAK_EVENT)}) {
        // A new handler for each event, so the calls of the first run do not mix with those of the
        // second.
        CtrlCHandler handler(event);
        auto r = runService(kIdentity, handler);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(handler.calls, (std::vector<std::string>{"Start", "Stop"})) << event;
    }
    // Only a console allocated here is given up; one that was there before belongs to whoever
    // started the tests.
    if (allocated) ::FreeConsole();
}

}  // namespace
}  // namespace kvx::platform
