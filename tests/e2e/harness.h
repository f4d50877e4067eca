// Drives the built kvxagent executable in a temporary site folder: the executable is
// copied there (config.ini and status.json live beside it), started with that folder as
// its working directory, and its output captured to files.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/testing.h"
#include "platform/clock.h"

extern char** environ;

namespace kvx::e2e {

inline std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void writeAll(const std::filesystem::path& p, std::string_view data) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

/// Polls a condition until it holds or the limit passes; true when it held.
inline bool waitUntil(const std::function<bool()>& cond,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

/// Removes "YYYY/MM/DD HH:MM:SS " (and the "[KVX-Agent] " prefix) from each line.
inline std::string stripStamps(const std::string& text) {
    std::string out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("[KVX-Agent] ")) line = line.substr(12);
        if (line.size() >= 20 && line[4] == '/' && line[7] == '/' && line[13] == ':')
            line = line.substr(20);
        out += line + "\n";
    }
    return out;
}

/// Variables set for one start of the agent, over those of the test's own environment.
using Environment = std::vector<std::pair<std::string, std::string>>;

class Site {
public:
    Site() { exe_ = addExecutable(KVX_AGENT_BIN, "kvxagent"); }
    ~Site() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int st;
            ::waitpid(pid_, &st, 0);
        }
    }

    const std::filesystem::path& dir() const { return dir_.path(); }
    std::filesystem::path path(const std::string& rel) const { return dir_.path() / rel; }
    void writeConfig(std::string_view text) { writeAll(path("config.ini"), text); }

    /// Copies a build of the agent into the site under `name` and returns its path; every
    /// copy finds the same config.ini and status.json beside it.
    std::filesystem::path addExecutable(const std::filesystem::path& bin, const std::string& name) {
        const auto exe = dir_.path() / name;
        std::filesystem::copy_file(bin, exe, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(exe, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
        return exe;
    }

    /// Starts the agent with the arguments; output goes to stdout.txt / stderr.txt. `env`
    /// adds to (or replaces in) the test's environment for this start; `exe` is another
    /// copy of the agent in the site (addExecutable) instead of its own.
    void start(const std::vector<std::string>& args = {}, const Environment& env = {},
               const std::filesystem::path& exe = {}) {
        const std::filesystem::path& program = exe.empty() ? exe_ : exe;
        std::vector<std::string> argvS{program.string()};
        argvS.insert(argvS.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argvS) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        std::string out = path("stdout.txt").string(), err = path("stderr.txt").string();
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addchdir_np(&fa, dir_.path().c_str());
        std::vector<std::string> envS;
        for (char** e = environ; *e; ++e) {
            const std::string_view kv = *e;
            const std::string_view name = kv.substr(0, kv.find('='));
            // A test run under systemd (a CI job in a unit) must not make the agent take itself
            // for a systemd service.
            bool replaced = name == "INVOCATION_ID";
            for (const auto& [k, v] : env) replaced = replaced || k == name;
            if (!replaced) envS.emplace_back(kv);
        }
        for (const auto& [k, v] : env) envS.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& kv : envS) envp.push_back(kv.data());
        envp.push_back(nullptr);
        int rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) pid_ = -1;
    }

    /// Waits for the process to end; its exit code, or nothing when the limit passed.
    std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            int st = 0;
            pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                if (WIFEXITED(st)) return WEXITSTATUS(st);
                return 128 + WTERMSIG(st);
            }
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    /// Runs to completion and returns the exit code.
    std::optional<int> run(const std::vector<std::string>& args = {}) {
        start(args);
        return wait();
    }

    void signal(int sig) {
        if (pid_ > 0) ::kill(pid_, sig);
    }
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    std::string out() const { return readAll(path("stdout.txt")); }
    std::string err() const { return readAll(path("stderr.txt")); }
    std::string file(const std::string& rel) const { return readAll(path(rel)); }

private:
    kvx::testing::TempDir dir_;
    std::filesystem::path exe_;
    pid_t pid_ = -1;
};

/// The lock file a running agent keeps in the processing folder.
inline constexpr const char* kLockFile = ".kvxagent.lock";

/// The dated folder name the agent files into today ("YYYY-MM-DD", local time).
inline std::string today() {
    auto t = platform::toLocal(std::chrono::system_clock::now());
    return fmt::format("{:04}-{:02}-{:02}", t.year, t.month, t.day);
}

/// A test with one site and the ways to drop files into it and find where they were filed.
class SiteTest : public ::testing::Test {
protected:
    void drop(const std::string& name, std::string_view content) { writeAll(site_.path("inbox/" + name), content); }

    std::filesystem::path archived(const std::string& name) const {
        return site_.path("archive/" + today() + "/" + name);
    }
    std::filesystem::path errored(const std::string& name) const { return site_.path("error/" + today() + "/" + name); }

    /// Waits until the file is filed in the archive or the error folder with its side files
    /// (the filing's last step is its log line).
    bool waitFiled(const std::string& name, std::chrono::seconds limit = std::chrono::seconds(20)) {
        return waitUntil([&] {
            const std::string l = log();
            return l.find("archived: " + name + "\n") != std::string::npos ||
                   l.find("Moved to error: " + name + " - ") != std::string::npos;
        }, limit);
    }

    /// The agent's log without time stamps.
    std::string log() const { return stripStamps(site_.file("agent.log")); }

    /// The names in a folder, sorted; none when it is missing. The agent's lock file in the
    /// processing folder is no file of a receipt and is left out.
    std::vector<std::string> names(const std::filesystem::path& dir) const {
        std::set<std::string> out;
        if (std::filesystem::is_directory(dir))
            for (auto& e : std::filesystem::directory_iterator(dir))
                if (e.path().filename() != kLockFile) out.insert(e.path().filename().string());
        return {out.begin(), out.end()};
    }

    Site site_;
};

}  // namespace kvx::e2e
