// Service host on Linux: the agent runs in the foreground until SIGINT or SIGTERM (which
// is also how systemd stops a unit), and the control verbs manage a systemd unit file.
#include "platform/service.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/ascii.h"
#include "platform/fs.h"
#include "platform/service-internal.h"
#include "platform/posix-internal.h"

extern char** environ;

namespace kvx::platform {

namespace {

using posix::errnoText;

constexpr const char* kSystemdRunDir = "/run/systemd/system";
constexpr const char* kUnitDir = "/etc/systemd/system";

// ---- foreground run -------------------------------------------------------------------

// Never runs: the stop signals are blocked in every thread of the run and taken by
// sigwaitinfo. It is installed only so that a stop signal is not discarded when the agent
// was started with it ignored (a background job of a non-interactive shell).
void onStopSignal(int) {}

// ---- systemctl ------------------------------------------------------------------------

struct CommandResult {
    int exitCode = -1;
    std::string output;  // standard output and standard error together
};

// Runs systemctl with the arguments (no shell involved) and collects what it prints.
Expected<CommandResult> systemctl(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error(fmt::format("pipe: {}", errnoText(errno)));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);

    std::vector<std::string> argv = {"systemctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    pid_t pid = 0;
    int err = ::posix_spawnp(&pid, "systemctl", &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (err != 0) {
        ::close(fds[0]);
        return Error(fmt::format("exec systemctl: {}", errnoText(err)));
    }
    CommandResult result;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.output.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    while (!result.output.empty() && (result.output.back() == '\n' || result.output.back() == ' '))
        result.output.pop_back();
    return result;
}

// Runs systemctl and turns a failure into an error with systemctl's own message.
Expected<void> systemctlOk(const std::vector<std::string>& args) {
    auto r = systemctl(args);
    if (!r) return r.error();
    if (r->exitCode == 0) return {};
    if (!r->output.empty()) return Error(r->output);
    return Error(fmt::format("systemctl {} exited with status {}", fmt::join(args, " "), r->exitCode));
}

bool systemdRunning() {
    struct ::stat st{};
    return ::lstat(kSystemdRunDir, &st) == 0 && S_ISDIR(st.st_mode);
}

// Unit names are limited to these characters; anything else could leave the unit directory.
bool validUnitName(std::string_view name) {
    if (name.empty() || name.size() > 200) return false;
    for (char c : name) {
        bool ok = ascii::isAlpha(c) || ascii::isDigit(c) || c == '-' || c == '_' || c == '.' || c == ':' || c == '@';
        if (!ok) return false;
    }
    return name[0] != '.';
}

// Text for a unit file value: systemd expands '%' specifiers and ends a value at a line end.
std::string unitValue(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '%') out += "%%";
        else if (c == '\n' || c == '\r') out += ' ';
        else out += c;
    }
    return out;
}

// A command line word for ExecStart: quoted, so that spaces in the path are kept.
std::string execWord(std::string_view path) {
    std::string out = "\"";
    for (char c : unitValue(path)) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

Expected<void> install(const ServiceIdentity& id, const std::string& unitPath, const std::string& unit) {
    auto exe = executablePath();
    if (!exe) return exe.error();
    auto written = writeNewFile(unitPath, systemdUnitText(id, *exe));
    if (!written) {
        if (written.error().kind() == ErrorKind::Exists) return Error(fmt::format("service {} already exists", id.name));
        return written.error();
    }
    auto enabled = systemctlOk({"daemon-reload"});
    if (enabled) enabled = systemctlOk({"enable", unit});
    if (!enabled) {
        // A unit that cannot be enabled is taken away again rather than left half set up.
        (void)removeFile(unitPath);
        (void)systemctlOk({"daemon-reload"});
        return enabled.error();
    }
    return {};
}

Expected<void> uninstall(const std::string& unitPath, const std::string& unit) {
    if (auto r = systemctlOk({"disable", unit}); !r) return r;
    if (auto r = removeFile(unitPath); !r) return r;
    return systemctlOk({"daemon-reload"});
}

Expected<void> stop(const std::string& unit) {
    if (auto r = systemctlOk({"stop", "--no-block", unit}); !r) return r;
    for (;;) {
        auto r = systemctl({"is-active", unit});
        if (!r) return r.error();
        if (r->output == "inactive" || r->output == "failed" || r->output == "unknown") return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

// Restarted a minute after every failure, as the Windows service is. With a minute between
// starts systemd's default start limit (5 in 10 s) is never reached, so the restarts go on
// as they do there; a clean stop (exit code 0 after SIGTERM) is no failure.
std::string systemdUnitText(const ServiceIdentity& id, const std::string& exe) {
    return fmt::format(
        "[Unit]\n"
        "Description={}\n"
        "\n"
        "[Service]\n"
        "Type=simple\n"
        "ExecStart={}\n"
        "WorkingDirectory={}\n"
        "Restart=on-failure\n"
        "RestartSec=60\n"
        "\n"
        "[Install]\n"
        "WantedBy=multi-user.target\n",
        unitValue(id.displayName), execWord(exe), unitValue(dirName(exe)));
}

namespace {

// The last value of each of `keys` in the [Service] section of a unit file's text.
std::map<std::string, std::string> serviceValues(const std::string& unit, std::initializer_list<const char*> keys) {
    std::map<std::string, std::string> out;
    bool inService = false;
    std::size_t at = 0;
    while (at < unit.size()) {
        std::size_t end = unit.find('\n', at);
        if (end == std::string::npos) end = unit.size();
        std::string_view line(unit.data() + at, end - at);
        at = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        if (line.front() == '[') {
            inService = line == "[Service]";
            continue;
        }
        const std::size_t eq = line.find('=');
        if (!inService || eq == std::string_view::npos) continue;
        std::string_view key = line.substr(0, eq);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
        std::string_view value = line.substr(eq + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        for (const char* k : keys)
            if (key == k) out[k] = std::string(value);
    }
    return out;
}

}  // namespace

std::vector<ServiceSettingDifference> unitDifferences(const ServiceIdentity& id, const std::string& exe,
                                                      const std::string& found) {
    const auto have = serviceValues(found, {"ExecStart", "Restart", "RestartSec"});
    const auto want = serviceValues(systemdUnitText(id, exe), {"ExecStart", "Restart", "RestartSec"});
    const auto value = [](const std::map<std::string, std::string>& m, const char* key) {
        auto it = m.find(key);
        return it == m.end() ? std::string() : it->second;
    };
    const std::string command = fmt::format("systemctl edit --full {}.service", id.name);
    std::vector<ServiceSettingDifference> out;
    if (value(have, "ExecStart") != value(want, "ExecStart"))
        out.push_back({"image path", have.count("ExecStart") ? "ExecStart=" + value(have, "ExecStart") : "none",
                       "ExecStart=" + value(want, "ExecStart"), command});
    const auto recovery = [&](const std::map<std::string, std::string>& m) {
        if (!m.count("Restart") && !m.count("RestartSec")) return std::string("none");
        return fmt::format("Restart={} RestartSec={}", value(m, "Restart"), value(m, "RestartSec"));
    };
    if (recovery(have) != recovery(want)) out.push_back({"recovery actions", recovery(have), recovery(want), command});
    return out;
}

Expected<std::vector<ServiceSettingDifference>> compareServiceSettings(const ServiceIdentity& id) {
    if (!validUnitName(id.name)) return Error(fmt::format("invalid service name \"{}\"", id.name));
    auto exe = executablePath();
    if (!exe) return exe.error();
    auto unit = readFile(joinPath(kUnitDir, id.name + ".service"));
    if (!unit) {
        if (unit.error().kind() == ErrorKind::NotFound) return Error(fmt::format("service {} is not installed", id.name));
        return unit.error();
    }
    return unitDifferences(id, *exe, *unit);
}

Expected<std::optional<std::string>> quoteServiceImagePath(const ServiceIdentity&) {
    return std::optional<std::string>();
}

bool isInteractive() {
    // systemd marks every process it starts for a unit with INVOCATION_ID and gives it no
    // terminal; someone who starts the agent by hand from a shell inside such a session
    // still has one.
    static const bool interactive = std::getenv("INVOCATION_ID") == nullptr || ::isatty(STDIN_FILENO) == 1;
    return interactive;
}

Expected<void> runService(const ServiceIdentity& id, ServiceHandler& handler) {
    (void)id;
    (void)isInteractive();  // decided before anything else happens

    // The stop signals are blocked before the run starts its threads (they inherit the
    // mask) and taken here by one wait: a handler could otherwise run on any thread, at any
    // moment of the stop, and nothing in it would be safe to do then.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigset_t oldMask;
    if (int err = ::pthread_sigmask(SIG_BLOCK, &stopSignals, &oldMask); err != 0)
        return Error(fmt::format("pthread_sigmask: {}", errnoText(err)));

    struct sigaction sa{};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    struct sigaction oldInt{}, oldTerm{};
    if (::sigaction(SIGINT, &sa, &oldInt) != 0 || ::sigaction(SIGTERM, &sa, &oldTerm) != 0) {
        int err = errno;
        ::sigaction(SIGINT, &oldInt, nullptr);
        ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
        return Error(fmt::format("sigaction: {}", errnoText(err)));
    }

    handler.Start();
    for (;;) {
        int sig = ::sigwaitinfo(&stopSignals, nullptr);
        if (sig >= 0 || errno != EINTR) break;
    }
    handler.Stop();

    // A second Ctrl-C during the stop is taken here; once unblocked, its default action
    // would end the process with the signal instead of its exit code.
    const timespec none{};
    while (::sigtimedwait(&stopSignals, nullptr, &none) >= 0) {
    }
    ::sigaction(SIGINT, &oldInt, nullptr);
    ::sigaction(SIGTERM, &oldTerm, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    return {};
}

Expected<void> controlService(const ServiceIdentity& id, std::string_view verb) {
    if (verb != "install" && verb != "uninstall" && verb != "start" && verb != "stop" && verb != "restart")
        return Error(fmt::format("Unknown action {}", verb));
    if (!systemdRunning()) return Error("systemd is not running on this machine");
    if (!validUnitName(id.name)) return Error(fmt::format("invalid service name \"{}\"", id.name));

    const std::string unit = id.name + ".service";
    const std::string unitPath = joinPath(kUnitDir, unit);
    if (verb == "install") return install(id, unitPath, unit);
    if (!exists(unitPath)) return Error(fmt::format("service {} is not installed", id.name));
    if (verb == "uninstall") return uninstall(unitPath, unit);
    if (verb == "start") return systemctlOk({"start", unit});
    if (verb == "stop") return stop(unit);
    if (auto r = stop(unit); !r) return r;
    return systemctlOk({"start", unit});
}

}  // namespace kvx::platform
