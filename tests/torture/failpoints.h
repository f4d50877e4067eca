// Crash tests at named points: runs the crash-test build of the agent (kvxagent-fp, with the
// fail points of src/common/failpoint.h) in a site until a chosen point ends it, as a kill
// or as a power cut, and lists the points that the product sources mark, so that a table of
// crash cases fails when the code gains a point the table does not have.
//
// A test target that includes this defines KVX_AGENT_BIN (for e2e/harness.h),
// KVX_AGENT_FP_BIN (the crash-test agent) and KVX_SOURCE_DIR (the source tree).
#pragma once

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "e2e/harness.h"

namespace kvx::torture {

/// How the process ends at the point: at once as killed, or after the file system was
/// rolled back to what a power cut could leave (everything under the site's folder).
enum class CrashMode { Kill, PowerLoss };

inline const char* modeName(CrashMode m) { return m == CrashMode::Kill ? "kill" : "powerloss"; }

/// The exit code of a process ended at a point.
inline constexpr int kFailpointExit = 86;

/// Where to crash: "<name>" (its first hit) or "<name>#<n>" (its n-th hit, over all threads).
struct CrashAt {
    std::string point;
    CrashMode mode = CrashMode::Kill;
};

/// How a run went.
struct CrashRun {
    bool reached = false;           // it ended at the point
    std::optional<int> exitCode;    // how it ended; nothing when it could not be stopped
    std::vector<std::string> trace; // every point it passed, in order, the fatal one last
    std::string err;                // its standard error
};

/// Runs kvxagent-fp in a site. The agent is copied into the site beside its own kvxagent,
/// so it reads the same config.ini; a test restarts the shipped build with site.start().
class FailpointRunner {
public:
    explicit FailpointRunner(e2e::Site& site)
        : site_(site), exe_(site.addExecutable(KVX_AGENT_FP_BIN, "kvxagent-fp")) {}

    /// Starts kvxagent-fp with the point armed and waits until it ends. Should `settled`
    /// hold first (the flow went past without reaching the point), or the limit pass, the
    /// agent is stopped (an interrupt, then a kill) and the run counts as not reached,
    /// unless the point ended it while it stopped.
    CrashRun crashAt(const CrashAt& at, const std::function<bool()>& settled = {},
                     std::chrono::milliseconds limit = std::chrono::seconds(60),
                     const std::vector<std::string>& args = {}) {
        e2e::Environment env{{"KVX_FAILPOINT", at.point}, {"KVX_FAILPOINT_MODE", modeName(at.mode)}};
        // Only a power cut rolls anything back; a kill leaves the disk as it is.
        if (at.mode == CrashMode::PowerLoss) env.emplace_back("KVX_POWERLOSS_ROOT", site_.dir().string());
        CrashRun run = runUntil(env, settled, limit, args);
        const auto hash = at.point.rfind('#');
        const std::string name = at.point.substr(0, hash);
        const long hit = hash == std::string::npos ? 1 : std::stol(at.point.substr(hash + 1));
        run.reached = run.exitCode == kFailpointExit && std::count(run.trace.begin(), run.trace.end(), name) >= hit;
        return run;
    }

    /// Runs kvxagent-fp with no point armed until `settled` holds, then stops it: the
    /// points it passed, in order (crashPoints makes them a list of crash cases).
    CrashRun traceUntil(const std::function<bool()>& settled,
                        std::chrono::milliseconds limit = std::chrono::seconds(60),
                        const std::vector<std::string>& args = {}) {
        return runUntil({}, settled, limit, args);
    }

private:
    CrashRun runUntil(e2e::Environment env, const std::function<bool()>& settled, std::chrono::milliseconds limit,
                      const std::vector<std::string>& args) {
        const auto trace = site_.dir() / fmt::format("failpoint-trace-{}.txt", ++runs_);
        env.emplace_back("KVX_FAILPOINT_TRACE", trace.string());
        site_.start(args, env, exe_);
        CrashRun run;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!run.exitCode) {
            run.exitCode = site_.wait(std::chrono::milliseconds(50));
            if (run.exitCode) break;
            if ((settled && settled()) || std::chrono::steady_clock::now() > deadline) {
                site_.signal(SIGINT);
                run.exitCode = site_.wait(std::chrono::seconds(40));
                if (!run.exitCode) {
                    site_.signal(SIGKILL);
                    run.exitCode = site_.wait(std::chrono::seconds(10));
                }
                break;
            }
        }
        std::ifstream in(trace);
        for (std::string line; std::getline(in, line);) run.trace.push_back(line);
        run.err = site_.err();
        return run;
    }

    e2e::Site& site_;
    std::filesystem::path exe_;
    int runs_ = 0;  // each run writes a trace of its own
};

/// "<name>#<n>" for each hit of a trace, in order: every crash case of the run it traced.
inline std::vector<std::string> crashPoints(const std::vector<std::string>& trace) {
    std::map<std::string, int> seen;
    std::vector<std::string> out;
    for (const auto& name : trace) out.push_back(fmt::format("{}#{}", name, ++seen[name]));
    return out;
}

/// A KVX_FAILPOINT("...") in the product sources.
struct SourcePoint {
    std::string name;
    std::string file;  // relative to the source tree
    int line = 0;
};

/// Every point marked in the product sources (src/ of the source tree), by file and line:
/// tests, the header that defines the macro, and the other system's files ("-win32.") are
/// left out.
inline std::vector<SourcePoint> sourcePoints(const std::filesystem::path& tree = KVX_SOURCE_DIR) {
    namespace fs = std::filesystem;
    static const std::regex call(R"re(KVX_FAILPOINT\("([^"]*)"\))re");
    std::vector<SourcePoint> out;
    for (const auto& e : fs::recursive_directory_iterator(tree / "src")) {
        const std::string base = e.path().filename().string();
        const std::string ext = e.path().extension().string();
        if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
        if (base == "failpoint.h" || base.ends_with("_test.cpp") || base.find("-win32.") != std::string::npos)
            continue;
        std::ifstream in(e.path());
        int n = 0;
        for (std::string line; std::getline(in, line);) {
            ++n;
            for (std::sregex_iterator m(line.begin(), line.end(), call), end; m != end; ++m)
                out.push_back({(*m)[1].str(), fs::relative(e.path(), tree).generic_string(), n});
        }
    }
    std::sort(out.begin(), out.end(),
              [](const SourcePoint& a, const SourcePoint& b) { return std::tie(a.file, a.line) < std::tie(b.file, b.line); });
    return out;
}

/// The names of sourcePoints, each once.
inline std::set<std::string> sourcePointNames(const std::filesystem::path& tree = KVX_SOURCE_DIR) {
    std::set<std::string> out;
    for (const auto& p : sourcePoints(tree)) out.insert(p.name);
    return out;
}

/// The points marked in the sources whose names `table` lacks, with where they are
/// ("name (src/intake/filing.cpp:52)"): what a table test reports when the code gained a point.
inline std::vector<std::string> pointsMissingFrom(const std::set<std::string>& table,
                                                  const std::filesystem::path& tree = KVX_SOURCE_DIR) {
    std::vector<std::string> out;
    for (const auto& p : sourcePoints(tree))
        if (!table.count(p.name)) out.push_back(fmt::format("{} ({}:{})", p.name, p.file, p.line));
    return out;
}

}  // namespace kvx::torture
