// The service host on Windows: the service control manager (SCM) when it started the
// process, the console otherwise; the verbs talk to the SCM and the registry.
#include "platform/service.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "platform/service-internal.h"
#include "platform/win32-internal.h"

#include <tlhelp32.h>

namespace kvx::platform {

namespace win32 {

// The three equal actions cover the first, second and third failure, and the service manager
// repeats the last one for failures after that.
FailureActions::FailureActions() {
    for (SC_ACTION& a : actions) a = SC_ACTION{SC_ACTION_RESTART, kRestartDelayMs};
    info.dwResetPeriod = kFailureResetSeconds;
    info.lpRebootMsg = nullptr;  // null: none set, the service manager keeps its default
    info.lpCommand = nullptr;
    info.cActions = static_cast<DWORD>(actions.size());
    // The pointer leads into this object's own array, so the object must outlive the
    // ChangeServiceConfig2W call that reads it.
    info.lpsaActions = actions.data();
}

SERVICE_PRESHUTDOWN_INFO preshutdownInfo() { return SERVICE_PRESHUTDOWN_INFO{kPreshutdownTimeoutMs}; }

namespace {

// Whole seconds read as seconds and anything else stays exact: 60000 gives "60 s", 1500 gives
// "1500 ms".
std::string durationText(DWORD ms) {
    return ms % 1000 == 0 ? fmt::format("{} s", ms / 1000) : fmt::format("{} ms", ms);
}

// "restart after 60 s, restart after 60 s, restart after 60 s; reset after 86400 s" or "none".
std::string failureActionsText(const std::vector<SC_ACTION>& actions, DWORD resetSeconds) {
    // With no actions the reset period has no meaning, so it is left out of the text.
    if (actions.empty()) return "none";
    std::string out;
    for (const SC_ACTION& a : actions) {
        const char* what = a.Type == SC_ACTION_RESTART       ? "restart"
                           : a.Type == SC_ACTION_REBOOT      ? "reboot"
                           : a.Type == SC_ACTION_RUN_COMMAND ? "run a command"
                                                             : "no action";
        out += fmt::format("{}{} after {}", out.empty() ? "" : ", ", what, durationText(a.Delay));
    }
    // INFINITE is the API's value for a failure count that is never reset; printed as a number it
    // would read as a period of seconds.
    if (resetSeconds == INFINITE) return out + "; never reset";
    return out + fmt::format("; reset after {} s", resetSeconds);
}

// Compares by ordinal value and ignores case, so the result does not depend on the user's locale.
// The lengths are passed because a view, such as the part between two quotes, need not end in a
// null character.
bool samePath(std::wstring_view a, std::wstring_view b) {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

// The size check keeps a single quote character from counting as both the opening and the closing
// one.
bool isQuoted(std::wstring_view path) { return path.size() >= 2 && path.front() == L'"' && path.back() == L'"'; }

// As "install" registers it: the executable's path in quotes. Without quotes the same path
// is as good when it has no space, which MSI packages leave.
bool imagePathAsInstalled(std::wstring_view found, std::wstring_view exe) {
    // With exe C:\Apps\agent.exe, both "C:\Apps\agent.exe" in quotes and the bare path match. A
    // quoted path followed by an argument does not end in a quote, falls to the next line and
    // fails there because of the space.
    if (isQuoted(found)) return samePath(found.substr(1, found.size() - 2), exe);
    return found.find(L' ') == std::wstring_view::npos && samePath(found, exe);
}

// Stands in for the found value when a query failed, which keeps "could not be read" apart from
// "none", meaning read and empty.
constexpr const char* kNotTold = "not told by the service manager";

}  // namespace

// Each entry carries the setting's name, the value found, the value "install" would set and a
// command that sets it. Nothing is changed here, and an empty result means that all three settings
// match.
std::vector<ServiceSettingDifference> settingDifferences(const ServiceIdentity& id, const std::wstring& exe,
                                                         const InstalledSettings& found) {
    std::vector<ServiceSettingDifference> out;
    if (!imagePathAsInstalled(found.imagePath, exe))
        out.push_back({"image path", found.imagePath.empty() ? "none" : narrow(found.imagePath),
                       fmt::format("\"{}\"", narrow(exe)),
                       fmt::format("sc.exe config {} binPath= \"\\\"{}\\\"\"", id.name, narrow(exe))});

    // Built by the same constructor that "install" uses, so the comparison and the registration
    // cannot drift apart.
    const FailureActions wanted;
    const std::vector<SC_ACTION> wantedActions(wanted.actions.begin(), wanted.actions.end());
    const auto sameAction = [](const SC_ACTION& a, const SC_ACTION& b) { return a.Type == b.Type && a.Delay == b.Delay; };
    // The optional is tested first because the std::equal call dereferences it. Both ranges are
    // passed with their ends, so a list of another length differs too: two restarts after 60 s are
    // not the three wanted.
    const bool actionsAsInstalled = found.failureActions && found.failureResetSeconds == wanted.info.dwResetPeriod &&
                                    std::equal(found.failureActions->begin(), found.failureActions->end(),
                                               wantedActions.begin(), wantedActions.end(), sameAction);
    if (!actionsAsInstalled) {
        // sc.exe expects the space after each equals sign. The finished command ends in "reset=
        // 86400 actions= restart/60000/restart/60000/restart/60000".
        std::string command = fmt::format("sc.exe failure {} reset= {} actions= ", id.name, wanted.info.dwResetPeriod);
        for (std::size_t i = 0; i < wantedActions.size(); ++i)
            command += fmt::format("{}restart/{}", i == 0 ? "" : "/", wantedActions[i].Delay);
        out.push_back({"recovery actions",
                       found.failureActions ? failureActionsText(*found.failureActions, found.failureResetSeconds)
                                            : kNotTold,
                       failureActionsText(wantedActions, wanted.info.dwResetPeriod), std::move(command)});
    }

    // An empty optional is unequal to every value, so a time-out that was not told is reported
    // here as well.
    if (found.preshutdownTimeoutMs != kPreshutdownTimeoutMs)
        out.push_back({"pre-shutdown time-out",
                       found.preshutdownTimeoutMs ? durationText(*found.preshutdownTimeoutMs) : kNotTold,
                       durationText(kPreshutdownTimeoutMs),
                       fmt::format("reg add \"HKLM\\SYSTEM\\CurrentControlSet\\Services\\{}\" /v PreshutdownTimeout "
                                   "/t REG_DWORD /d {} /f (in force once Windows has restarted)",
                                   id.name, kPreshutdownTimeoutMs)});
    return out;
}

}  // namespace win32

using win32::errorText;
using win32::Handle;
using win32::narrow;
using win32::widen;

namespace {

constexpr std::wstring_view kEventLogKey = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
// In milliseconds. The pending start is reported once and not repeated while Start runs, so this
// one hint has to cover the whole of it.
constexpr DWORD kStartWaitHint = 10000;
// The agent's stop waits up to 30 seconds for files in flight. Meanwhile the stop is
// reported again every second with a rising checkpoint, so a short hint suffices and a
// stop that really hangs is noticed within a few seconds.
constexpr DWORD kStopTickMs = 1000;
constexpr DWORD kStopWaitHint = 5000;

// ---- who started us ----

// Image name of the parent process, or "" when it has ended or cannot be seen.
std::wstring parentImageName() {
    // The snapshot is a fixed copy of the process list, so both walks below see the same entries.
    Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snap.valid()) return {};
    const DWORD self = ::GetCurrentProcessId();
    DWORD parent = 0;
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    // The first walk finds our own entry for the parent's ID, the second finds the parent's name.
    // One walk would not do, since the parent's entry may come before ours.
    for (BOOL ok = ::Process32FirstW(snap.get(), &e); ok; ok = ::Process32NextW(snap.get(), &e))
        if (e.th32ProcessID == self) parent = e.th32ParentProcessID;
    if (parent == 0) return {};
    // The API requires the structure's size to be set before Process32FirstW, so it is set again
    // for the second walk.
    e.dwSize = sizeof e;
    for (BOOL ok = ::Process32FirstW(snap.get(), &e); ok; ok = ::Process32NextW(snap.get(), &e))
        if (e.th32ProcessID == parent) return e.szExeFile;
    return {};
}

// The SCM starts every service process itself, so its image is the parent of ours.
bool startedByServiceManager() {
    // An empty name, when the parent has ended or cannot be seen, does not match below, and the
    // process then counts as started by hand.
    std::wstring name = parentImageName();
    // Keeps the part after the last separator, so that a full path compares like a bare file name.
    size_t slash = name.find_last_of(L"\\/");
    if (slash != std::wstring::npos) name.erase(0, slash + 1);
    constexpr std::wstring_view kScm = L"services.exe";
    return ::CompareStringOrdinal(name.data(), static_cast<int>(name.size()), kScm.data(),
                                  static_cast<int>(kScm.size()), TRUE) == CSTR_EQUAL;
}

// ---- running under the SCM ----

// The SCM's callbacks are plain functions; this is what they share with runService.
struct ServiceRun {
    // Not owned: it points to the handler that runService's caller passed in, which must live
    // until the run is over.
    ServiceHandler* handler = nullptr;
    std::wstring name;
    std::mutex mu;  // guards status and the reports made from both threads
    SERVICE_STATUS_HANDLE statusHandle = nullptr;
    SERVICE_STATUS status{};
    // Set by controlHandler and waited for by serviceMain. It is a manual-reset event that nothing
    // resets, so a stop requested before the wait begins is not lost.
    Handle stopRequested;
    // serviceMain has no return value, so it leaves its registration error here for
    // runUnderServiceManager to read after the dispatcher has returned.
    DWORD registerError = ERROR_SUCCESS;
};
// The callbacks use this without a null check, so it must be set before the dispatcher starts.
ServiceRun* g_run = nullptr;

// Called from the service's own thread and from the ticker thread. It fills in the whole status
// each time, so that controlHandler can send the stored copy again when the SCM asks.
void report(DWORD state, DWORD accepted, DWORD waitHint) {
    std::lock_guard lock(g_run->mu);
    SERVICE_STATUS& s = g_run->status;
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = state;
    s.dwControlsAccepted = accepted;
    s.dwWin32ExitCode = NO_ERROR;
    s.dwWaitHint = waitHint;
    // The SCM takes a rising checkpoint as a sign of progress in a pending state, and it must be 0
    // in the others. A run gives 1 for the pending start, 0 for running, then 1, 2, 3 and so on
    // during the stop, and 0 once stopped.
    s.dwCheckPoint = (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) ? s.dwCheckPoint + 1 : 0;
    ::SetServiceStatus(g_run->statusHandle, &s);
}

DWORD WINAPI controlHandler(DWORD control, DWORD, void*, void*) {
    switch (control) {
    // Repeats the last status as it stands. Going through report would raise the checkpoint and
    // show progress that was not made.
    case SERVICE_CONTROL_INTERROGATE: {
        std::lock_guard lock(g_run->mu);
        ::SetServiceStatus(g_run->statusHandle, &g_run->status);
        return NO_ERROR;
    }
    // All three end in the same orderly stop. Setting the event again when a second one arrives
    // changes nothing.
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_PRESHUTDOWN:
    case SERVICE_CONTROL_SHUTDOWN:
        // The service's own thread reports the pending stop and calls Stop; the
        // dispatcher thread must stay free to answer the SCM meanwhile.
        ::SetEvent(g_run->stopRequested.get());
        return NO_ERROR;
    default: return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

// Reports the pending stop every tick until `stopped` (an event) is set.
DWORD WINAPI stopTicker(void* stopped) {
    // The wait doubles as the clock: a time-out means one more tick, and the event ends the loop
    // at once instead of after the rest of the second. Five ticks fit into one wait hint, so a
    // single late report does no harm.
    while (::WaitForSingleObject(static_cast<HANDLE>(stopped), kStopTickMs) == WAIT_TIMEOUT)
        report(SERVICE_STOP_PENDING, 0, kStopWaitHint);
    return 0;
}

// Runs on a thread that the dispatcher creates, and stays in here for the service's whole life:
// register, start, wait for the stop event, stop, report the end.
void WINAPI serviceMain(DWORD, LPWSTR*) {
    g_run->statusHandle = ::RegisterServiceCtrlHandlerExW(g_run->name.c_str(), controlHandler, nullptr);
    // Without a status handle no state can be reported, so Start is not called at all.
    if (!g_run->statusHandle) {
        g_run->registerError = ::GetLastError();
        return;
    }
    // No controls are accepted while a start or stop is pending, so the SCM sends a stop only
    // after Start has returned and the running state is reported.
    report(SERVICE_START_PENDING, 0, kStartWaitHint);
    g_run->handler->Start();
    // Pre-shutdown gives the stop the service's pre-shutdown timeout at system shutdown,
    // instead of the few seconds every service shares after the shutdown notice.
    report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PRESHUTDOWN | SERVICE_ACCEPT_SHUTDOWN, 0);
    ::WaitForSingleObject(g_run->stopRequested.get(), INFINITE);
    report(SERVICE_STOP_PENDING, 0, kStopWaitHint);
    {
        // The progress reports go on while Stop waits for the files in flight.
        Handle stopped(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        // If the event or the thread cannot be created, Stop still runs, with only the one pending
        // report above. The ticker is declared after the event it waits on, so its handle is
        // closed first.
        Handle ticker(stopped.valid() ? ::CreateThread(nullptr, 0, stopTicker, stopped.get(), 0, nullptr) : nullptr);
        g_run->handler->Stop();
        // The ticker must have ended before the stopped state is reported; a late tick would
        // otherwise set the state back to stop pending.
        if (ticker.valid()) {
            ::SetEvent(stopped.get());
            ::WaitForSingleObject(ticker.get(), INFINITE);
        }
    }
    // This comes last because the SCM regards the service as ended from here on, and the
    // dispatcher in runUnderServiceManager may return.
    report(SERVICE_STOPPED, 0, 0);
}

Expected<void> runUnderServiceManager(const ServiceIdentity& id, ServiceHandler& handler) {
    // Static, so that g_run still points to a living object if a callback runs after this function
    // has returned.
    static ServiceRun run;
    run.handler = &handler;
    run.name = widen(id.name);
    // Created before the dispatcher starts, since serviceMain and controlHandler use it without
    // checking it.
    run.stopRequested.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!run.stopRequested.valid()) return Error(fmt::format("CreateEvent: {}", errorText(::GetLastError())));
    g_run = &run;
    // The entry with two null pointers marks the end of the table.
    SERVICE_TABLE_ENTRYW table[] = {{run.name.data(), serviceMain}, {nullptr, nullptr}};
    // Blocks this thread for as long as the service runs; serviceMain does its work on another
    // thread meanwhile.
    if (!::StartServiceCtrlDispatcherW(table)) {
        DWORD err = ::GetLastError();
        // This error means that no SCM is waiting for this process. It gets a message of its own
        // because the remedy is to start the program in another way.
        if (err == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
            return Error(fmt::format(
                "{} was not started by the service manager and has no console to run in "
                "(run it from a command prompt, or install and start it as the service {}): {}",
                id.name, id.name, errorText(err)));
        return Error(fmt::format("StartServiceCtrlDispatcher: {}", errorText(err)));
    }
    if (run.registerError != ERROR_SUCCESS)
        return Error(fmt::format("RegisterServiceCtrlHandlerEx: {}", errorText(run.registerError)));
    return {};
}

// ---- running in the console ----

HANDLE g_consoleStop = nullptr;
// Set by runInConsole once Stop has returned, which releases a handler thread that is holding back
// the end of the process.
HANDLE g_consoleDone = nullptr;

// The system calls this on a thread of its own, so it only signals and waits; Start and Stop are
// called from runInConsole's thread.
BOOL WINAPI consoleHandler(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        ::SetEvent(g_consoleStop);
        // TRUE keeps the default handler from ending the process before Stop has run.
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // The process ends as soon as this returns; let the stop finish first.
        ::SetEvent(g_consoleStop);
        ::WaitForSingleObject(g_consoleDone, INFINITE);
        return TRUE;
    default: return FALSE;
    }
}

Expected<void> runInConsole(ServiceHandler& handler) {
    // Both are manual-reset events: once set they stay set, so a repeated Ctrl-C is harmless and
    // every waiting handler thread is let go.
    Handle stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Handle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!stop.valid() || !done.valid()) return Error(fmt::format("CreateEvent: {}", errorText(::GetLastError())));
    // The globals must be filled before the handler is installed, because an event can arrive
    // right after that.
    g_consoleStop = stop.get();
    g_consoleDone = done.get();
    if (!::SetConsoleCtrlHandler(consoleHandler, TRUE))
        return Error(fmt::format("SetConsoleCtrlHandler: {}", errorText(::GetLastError())));
    // A Ctrl-C during Start is kept by the event: Start finishes first, then the wait returns at
    // once and Stop follows.
    handler.Start();
    ::WaitForSingleObject(stop.get(), INFINITE);
    handler.Stop();
    ::SetEvent(done.get());
    // Handles stay open: a close event may still be waiting on them while the process ends.
    stop.release();
    done.release();
    return {};
}

// ---- the verbs ----

class ScHandle {
public:
    explicit ScHandle(SC_HANDLE h = nullptr) : h_(h) {}
    // Closes the handle on every way out of the verbs below, early error returns included.
    ~ScHandle() {
        if (h_) ::CloseServiceHandle(h_);
    }
    // The source is left null, so exactly one object closes the handle. Copying is deleted for the
    // same reason.
    ScHandle(ScHandle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
    ScHandle(const ScHandle&) = delete;
    ScHandle& operator=(const ScHandle&) = delete;
    SC_HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }

private:
    SC_HANDLE h_;
};

// Must be called directly after the failed call, since any other system call may replace the
// thread's last error. In "return lastError();" the error is read before the local handles are
// closed.
Error lastError() { return Error(errorText(::GetLastError())); }

std::wstring eventLogKey(const std::wstring& name) { return std::wstring(kEventLogKey) + name; }

// Registers the event-log source for error, warning and information events. A source
// that exists already is pointed at this executable again.
Expected<void> setupEventLogSource(const std::wstring& name, const std::wstring& exe) {
    HKEY key = nullptr;
    // Tells whether the call below created the key or opened an existing one; the clean-up after a
    // failure depends on it.
    DWORD disposition = 0;
    LONG rc = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, eventLogKey(name).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                KEY_SET_VALUE, nullptr, &key, &disposition);
    // Registry functions return their error code directly, so GetLastError is not used for them.
    if (rc != ERROR_SUCCESS) return Error(errorText(static_cast<DWORD>(rc)));
    const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    // The size is in bytes and includes the terminating null: a path of 20 characters is written
    // as (20 + 1) * 2 = 42 bytes.
    rc = ::RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(exe.c_str()),
                          static_cast<DWORD>((exe.size() + 1) * sizeof(wchar_t)));
    if (rc == ERROR_SUCCESS)
        rc = ::RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                              sizeof types);
    ::RegCloseKey(key);
    if (rc != ERROR_SUCCESS) {
        // Leave nothing half-registered behind, unless the key was there before us.
        if (disposition == REG_CREATED_NEW_KEY) ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, eventLogKey(name).c_str());
        return Error(errorText(static_cast<DWORD>(rc)));
    }
    return {};
}

// Removes the event-log source; one that is not there needs no removing.
Expected<void> removeEventLogSource(const std::wstring& name) {
    LONG rc = ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, eventLogKey(name).c_str());
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return Error(errorText(static_cast<DWORD>(rc)));
    return {};
}

// The path of the running executable. "install" registers it, and compareServiceSettings takes it
// as the wanted path, so the comparison is with the program that runs it.
Expected<std::wstring> modulePath() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return lastError();
        // On success the count leaves out the terminating null and is below the buffer size; a
        // cut-off path returns the full size. A path of 300 characters fills the first 260, the
        // buffer grows to 520, and the second try returns 300.
        if (n < buf.size()) {
            buf.resize(n);
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

// A configuration query into a buffer of the size the manager asks for.
template <class Query>
Expected<std::vector<BYTE>> queried(Query query) {
    // Large enough to spare many queries the second call. The buffer is not trimmed on success, so
    // its size says nothing about the data's length.
    std::vector<BYTE> buf(1024);
    DWORD needed = 0;
    if (query(buf.data(), static_cast<DWORD>(buf.size()), &needed)) return buf;
    const DWORD err = ::GetLastError();
    if (err != ERROR_INSUFFICIENT_BUFFER) return Error(errorText(err));
    // If the manager asks for 1500 bytes, the first call fails and leaves 1500 in `needed`, and
    // the second call gets a buffer of just that size. A second failure is returned and not tried
    // again.
    buf.resize(needed);
    if (!query(buf.data(), needed, &needed)) return lastError();
    return buf;
}

// Callers ask for just the access they need, so reading the settings does not call for the right
// to change them. The manager handle is closed on return; the service handle stays usable without
// it.
Expected<ScHandle> openInstalled(const ServiceIdentity& id, DWORD access) {
    ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!scm) return lastError();
    SC_HANDLE service = ::OpenServiceW(scm.get(), widen(id.name).c_str(), access);
    if (!service) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_SERVICE_DOES_NOT_EXIST) return Error(fmt::format("service {} is not installed", id.name));
        return Error(errorText(err));
    }
    return ScHandle(service);
}

// Creates the service first and its event-log source last. If the description or the source fails,
// the service is deleted again, so that a later "install" does not find it existing.
Expected<void> install(const ServiceIdentity& id) {
    auto exe = modulePath();
    if (!exe) return exe.error();
    ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!scm) return lastError();
    const std::wstring name = widen(id.name);
    // Checked first to give a clear message. The handle lives only as long as this if statement.
    if (ScHandle existing(::OpenServiceW(scm.get(), name.c_str(), SERVICE_QUERY_STATUS)); existing)
        return Error(fmt::format("service {} already exists", id.name));
    // Quoted, so that a path with spaces is not split into a program and its arguments.
    const std::wstring command = L"\"" + *exe + L"\"";
    // Started at boot, and under the LocalSystem account because the account name is null.
    ScHandle service(::CreateServiceW(scm.get(), name.c_str(), widen(id.displayName).c_str(), SERVICE_ALL_ACCESS,
                                      SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                      command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!service) return lastError();
    std::wstring description = widen(id.description);
    SERVICE_DESCRIPTIONW desc{description.data()};
    if (!::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &desc)) {
        // Taken before DeleteService, which could replace the last error.
        Error err = lastError();
        ::DeleteService(service.get());
        return err;
    }
    // Restart after failures and more time at shutdown. Without them the service still
    // works, so a service manager that refuses them (wine's keeps no failure actions) fails nothing.
    win32::FailureActions failure;
    (void)::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failure.info);
    SERVICE_PRESHUTDOWN_INFO preshutdown = win32::preshutdownInfo();
    (void)::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_PRESHUTDOWN_INFO, &preshutdown);
    if (auto source = setupEventLogSource(name, *exe); !source) {
        ::DeleteService(service.get());
        return Error(fmt::format("SetupEventLogSource() failed: {}", source.error().text()));
    }
    return {};
}

// Does not stop the service. DeleteService only marks it for deletion, and it disappears once it
// has stopped and all handles to it are closed.
Expected<void> uninstall(const ServiceIdentity& id) {
    ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!scm) return lastError();
    const std::wstring name = widen(id.name);
    ScHandle service(::OpenServiceW(scm.get(), name.c_str(), DELETE));
    if (!service) {
        DWORD err = ::GetLastError();
        if (err == ERROR_SERVICE_DOES_NOT_EXIST) return Error(fmt::format("service {} is not installed", id.name));
        return Error(errorText(err));
    }
    if (!::DeleteService(service.get())) return lastError();
    // Comes after the deletion, so when this fails the service is already marked and only the
    // event-log source remains.
    if (auto removed = removeEventLogSource(name); !removed)
        return Error(fmt::format("RemoveEventLogSource() failed: {}", removed.error().text()));
    return {};
}

// Returns once the SCM has begun the start; it does not wait for the running state.
Expected<void> start(const ServiceIdentity& id) {
    ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!scm) return lastError();
    ScHandle service(::OpenServiceW(scm.get(), widen(id.name).c_str(), SERVICE_START));
    if (!service) return lastError();
    if (!::StartServiceW(service.get(), 0, nullptr)) return lastError();
    return {};
}

Expected<void> stop(const ServiceIdentity& id) {
    ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!scm) return lastError();
    // The stop right is for ControlService, the query right for the polling below.
    ScHandle service(::OpenServiceW(scm.get(), widen(id.name).c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS));
    if (!service) return lastError();
    SERVICE_STATUS status{};
    // The SCM refuses this for a service that is not running, and that error goes to the caller,
    // so "restart" ends there too.
    if (!::ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) return lastError();
    // Waits until the process reports the stopped state, which can take as long as the files in
    // flight need. A failed query ends the wait with an error.
    while (status.dwCurrentState != SERVICE_STOPPED) {
        ::Sleep(50);
        if (!::QueryServiceStatus(service.get(), &status)) return lastError();
    }
    return {};
}

}  // namespace

namespace win32 {

// Only the main configuration is required. If one of the two further queries fails, its field
// stays empty, and settingDifferences reports it as not told.
Expected<InstalledSettings> readInstalledSettings(const ServiceIdentity& id) {
    auto service = openInstalled(id, SERVICE_QUERY_CONFIG);
    if (!service) return service.error();
    const SC_HANDLE h = service->get();
    auto config = queried([h](BYTE* buf, DWORD size, DWORD* needed) {
        return ::QueryServiceConfigW(h, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf), size, needed);
    });
    if (!config) return config.error();
    InstalledSettings out;
    // The path lies inside the query's buffer, so it is copied into the result before the buffer
    // goes.
    if (const wchar_t* path = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(config->data())->lpBinaryPathName)
        out.imagePath = path;
    const auto query2 = [h](DWORD level) {
        return queried([h, level](BYTE* buf, DWORD size, DWORD* needed) {
            return ::QueryServiceConfig2W(h, level, buf, size, needed);
        });
    };
    if (auto failure = query2(SERVICE_CONFIG_FAILURE_ACTIONS)) {
        const auto* info = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(failure->data());
        // Makes the optional hold an empty list even when no actions are set: an answer of "none"
        // is not the same as no answer.
        out.failureActions.emplace();
        if (info->lpsaActions) out.failureActions->assign(info->lpsaActions, info->lpsaActions + info->cActions);
        out.failureResetSeconds = info->dwResetPeriod;
    }
    if (auto preshutdown = query2(SERVICE_CONFIG_PRESHUTDOWN_INFO))
        out.preshutdownTimeoutMs = reinterpret_cast<const SERVICE_PRESHUTDOWN_INFO*>(preshutdown->data())->dwPreshutdownTimeout;
    return out;
}

}  // namespace win32

Expected<std::vector<ServiceSettingDifference>> compareServiceSettings(const ServiceIdentity& id) {
    auto exe = modulePath();
    if (!exe) return exe.error();
    auto found = win32::readInstalledSettings(id);
    if (!found) return found.error();
    return win32::settingDifferences(id, *exe, *found);
}

// Returns the new quoted path when it changed the registration, and an empty optional when there
// was nothing to change.
Expected<std::optional<std::string>> quoteServiceImagePath(const ServiceIdentity& id) {
    auto found = win32::readInstalledSettings(id);
    if (!found) return found.error();
    const std::wstring& path = found->imagePath;
    // Without a space there is nothing to split, and a path that begins with a quote is left as it
    // is.
    if (path.empty() || path.front() == L'"' || path.find(L' ') == std::wstring::npos)
        return std::optional<std::string>();
    // A path followed by arguments is no file, and quotes around it all would break it.
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    // C:\My Apps\agent.exe is a file and gets quotes. C:\My Apps\agent.exe -v names no file, so it
    // stays unchanged.
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return std::optional<std::string>();
    // Opened a second time with the right to change, so that calls that change nothing need only
    // the right to read.
    auto service = openInstalled(id, SERVICE_CHANGE_CONFIG);
    if (!service) return service.error();
    const std::wstring quoted = L"\"" + path + L"\"";
    // SERVICE_NO_CHANGE and the null pointers keep all other settings as they are.
    if (!::ChangeServiceConfigW(service->get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, quoted.c_str(),
                                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
        return lastError();
    return std::optional<std::string>(win32::narrow(quoted));
}

bool isInteractive() {
    // Worked out on the first call and kept, so every later call gives the same answer, even after
    // the parent has ended.
    static const bool interactive = !startedByServiceManager();
    return interactive;
}

Expected<void> runService(const ServiceIdentity& id, ServiceHandler& handler) {
    if (isInteractive()) return runInConsole(handler);
    return runUnderServiceManager(id, handler);
}

Expected<void> controlService(const ServiceIdentity& id, std::string_view verb) {
    if (verb == "install") return install(id);
    if (verb == "uninstall") return uninstall(id);
    if (verb == "start") return start(id);
    if (verb == "stop") return stop(id);
    if (verb == "restart") {
        // The stop returns only when the service has stopped; a start before that would be refused
        // because the service is still running.
        if (auto stopped = stop(id); !stopped) return stopped;
        return start(id);
    }
    return Error(fmt::format("Unknown action {}", verb));
}

}  // namespace kvx::platform
