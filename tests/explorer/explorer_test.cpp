// The explorer's runs: a fixed list (KVX_EXPLORER_LIST, one CTest entry per list in
// tests/explorer/lists), one fresh seed (KVX_EXPLORER_SEED repeats one; KVX_EXPLORER_STEPS
// sets its length; KVX_EXPLORER_SECONDS turns it into the long run, seed after seed until
// that many seconds and KVX_EXPLORER_STEPS steps in all have passed), a replay of a written
// list (KVX_EXPLORER_REPLAY, shrunk with KVX_EXPLORER_SHRINK=<runs>), and the count of the
// kinds over all the runs of one CTest run. Also the check that libfaketime, as the
// explorer uses it, moves the agent's wall clock and leaves its tick clock alone.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "common/testing.h"
#include "explorer/explorer.h"

namespace kvx::explorer {
namespace {

namespace fs = std::filesystem;

/// Kinds the fresh seed leaves out on this version, each for the fault it runs into at once,
/// so that the seed can explore the rest. Each goes when the fault is mended.
/// KVX_EXPLORER_ALL_KINDS=1 draws them all.
const std::map<std::string, std::string> kExcludedUntilFixed = {};

std::string envOr(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

RunSettings settings() {
    RunSettings s;
    s.agent = KVX_AGENT_BIN;
    s.failpointAgent = KVX_AGENT_FP_BIN;
    s.faketime = KVX_FAKETIME_LIB;
    s.keepDir = envOr("KVX_EXPLORER_KEEP", "");
    s.keepAll = envOr("KVX_EXPLORER_KEEP_ALL", "") == "1";
    return s;
}

fs::path outDir() { return envOr("KVX_EXPLORER_OUT", fs::current_path().string()); }

std::set<std::string> excludedKinds() {
    std::set<std::string> out;
    if (envOr("KVX_EXPLORER_ALL_KINDS", "") != "1")
        for (const auto& [k, why] : kExcludedUntilFixed) out.insert(k);
    std::istringstream extra(envOr("KVX_EXPLORER_EXCLUDE", ""));
    for (std::string k; std::getline(extra, k, ',');)
        if (!k.empty()) out.insert(k);
    return out;
}

/// Adds a run's counts to the file of this CTest run's counts, if there is one.
void recordCounts(const std::string& name, const Report& r) {
    const std::string dir = envOr("KVX_EXPLORER_COUNTS", "");
    if (dir.empty()) return;
    fs::create_directories(dir);
    std::ofstream out(fs::path(dir) / (name + ".counts"), std::ios::app);
    for (const auto& [k, n] : r.kinds) out << k << " " << n << "\n";
}

/// Runs a list and reports on it; a failing list is replayed five times, and shrunk when
/// KVX_EXPLORER_SHRINK gives a budget of runs. True when it passed.
bool runAndReport(const std::string& name, const ActionList& list, const std::vector<std::string>& header) {
    if (!fs::exists(KVX_FAKETIME_LIB)) {
        ADD_FAILURE() << "libfaketime is missing (" << KVX_FAKETIME_LIB << "): scripts/setup.sh installs faketime";
        return false;
    }
    const auto started = std::chrono::steady_clock::now();
    Report r = run(list, settings());
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    recordCounts(name, r);
    const fs::path written = outDir() / fmt::format("explorer-{}.list", name);
    std::vector<std::string> head = header;
    head.push_back("the actions as they were carried out, each time after the one before");
    std::ofstream(written) << formatList(r.performed, head);
    std::printf("explorer %s: %zu actions in %lld s; list written to %s\n%s", name.c_str(), r.performed.size(),
                static_cast<long long>(took.count()), written.string().c_str(), describe(r).c_str());
    std::fflush(stdout);
    if (!r.failed()) return true;

    const auto broken = r.brokenInvariants();
    int again = 0;
    const int replays = std::atoi(envOr("KVX_EXPLORER_REPLAYS", "5").c_str());
    for (int i = 0; i < replays; ++i) {
        Report re = run(r.performed, settings());
        bool same = false;
        for (const auto& b : re.brokenInvariants()) same = same || broken.count(b) > 0;
        again += same;
        std::printf("explorer %s: replay %d: %s\n", name.c_str(), i + 1,
                    re.failed() ? fmt::format("{}", fmt::join(re.brokenInvariants(), ", ")).c_str() : "passed");
        std::fflush(stdout);
    }
    std::string shrunkText;
    if (const int budget = std::atoi(envOr("KVX_EXPLORER_SHRINK", "0").c_str()); budget > 0) {
        std::string log;
        ActionList small = shrink(r.performed, broken, settings(), budget, &log);
        std::vector<std::string> h = header;
        h.push_back(fmt::format("shrunk from {} actions; breaks {}", r.performed.size(), fmt::join(broken, ", ")));
        shrunkText = formatList(small, h);
        const fs::path shrunk = outDir() / fmt::format("explorer-{}.shrunk.list", name);
        std::ofstream(shrunk) << shrunkText;
        std::printf("%sshrunk list written to %s:\n%s", log.c_str(), shrunk.string().c_str(), shrunkText.c_str());
    }
    ADD_FAILURE() << "the explorer's run " << name << " broke " << fmt::format("{}", fmt::join(broken, ", "))
                  << "; replayed " << replays << " times, it broke one of them again " << again << " times; the list: "
                  << written.string();
    return false;
}

TEST(Explorer, List) {
    const std::string path = envOr("KVX_EXPLORER_LIST", "");
    if (path.empty()) GTEST_SKIP() << "KVX_EXPLORER_LIST names no list";
    std::string error;
    auto list = parseList(readFile(path), &error);
    ASSERT_TRUE(list) << path << ": " << error;
    runAndReport(fs::path(path).stem().string(), *list, {"replay of " + path});
}

TEST(Explorer, Replay) {
    const std::string path = envOr("KVX_EXPLORER_REPLAY", "");
    if (path.empty()) GTEST_SKIP() << "KVX_EXPLORER_REPLAY names no list";
    std::string error;
    auto list = parseList(readFile(path), &error);
    ASSERT_TRUE(list) << path << ": " << error;
    runAndReport("replay", *list, {"replay of " + path});
}

TEST(Explorer, FreshSeed) {
    const long seconds = std::atol(envOr("KVX_EXPLORER_SECONDS", "0").c_str());
    const int steps = std::atoi(envOr("KVX_EXPLORER_STEPS", seconds > 0 ? "2000" : "40").c_str());
    const std::string fixedSeed = envOr("KVX_EXPLORER_SEED", "");
    Limits limits;
    limits.excluded = excludedKinds();
    for (const auto& k : limits.excluded)
        std::printf("explorer: kind %s left out%s\n", k.c_str(),
                    kExcludedUntilFixed.count(k) ? (": " + kExcludedUntilFixed.at(k)).c_str() : "");
    if (seconds <= 0) {
        const unsigned seed = fixedSeed.empty() ? std::random_device{}() : std::stoul(fixedSeed);
        limits.steps = steps;
        std::printf("explorer: seed %u, %d steps (KVX_EXPLORER_SEED=%u repeats it)\n", seed, steps, seed);
        std::fflush(stdout);
        runAndReport(fmt::format("seed-{}", seed), generate(seed, limits),
                     {fmt::format("seed {}, {} steps", seed, steps)});
        return;
    }
    // The long run: seed after seed, each of KVX_EXPLORER_RUN_STEPS steps.
    limits.steps = std::atoi(envOr("KVX_EXPLORER_RUN_STEPS", "150").c_str());
    std::mt19937 seeds(fixedSeed.empty() ? std::random_device{}() : std::stoul(fixedSeed));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int done = 0, failedRuns = 0;
    std::map<std::string, int> total;
    std::vector<std::string> table;
    while (std::chrono::steady_clock::now() < until || done < steps) {
        const unsigned seed = seeds();
        const auto list = generate(seed, limits);
        const auto started = std::chrono::steady_clock::now();
        Report r = run(list, settings());
        const auto took =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
        done += static_cast<int>(r.performed.size());
        for (const auto& [k, n] : r.kinds) total[k] += n;
        const fs::path written = outDir() / fmt::format("explorer-long-{}.list", seed);
        std::ofstream(written) << formatList(r.performed, {fmt::format("seed {}", seed)});
        table.push_back(fmt::format("| {} | {} | {} | {} | {} | {} | {} | {} |", seed, r.performed.size(), took,
                                    r.receipts, r.archived, r.errored, r.kept,
                                    r.failed() ? fmt::format("{}", fmt::join(r.brokenInvariants(), ", ")) : "none"));
        std::printf("explorer long run: %s\n%s", table.back().c_str(), describe(r).c_str());
        std::fflush(stdout);
        if (r.failed()) {
            ++failedRuns;
            ADD_FAILURE() << "seed " << seed << " broke " << fmt::format("{}", fmt::join(r.brokenInvariants(), ", "))
                          << "; its list: " << written.string();
        }
    }
    std::printf("explorer long run: %d steps in %zu runs, %d failed\n| Seed | Steps | Seconds | Receipts | Archived | "
                "Errors | Kept | Broken |\n|---|---|---|---|---|---|---|---|\n",
                done, table.size(), failedRuns);
    for (const auto& row : table) std::printf("%s\n", row.c_str());
    std::printf("kinds:");
    for (const auto& k : countedKinds()) std::printf(" %s=%d", k.c_str(), total[k]);
    std::printf("\n");
    for (const auto& k : countedKinds())
        if (total[k] == 0 && !limits.excluded.count(k)) ADD_FAILURE() << "kind " << k << " never occurred";
}

// The counts of every run of this CTest run, added up: a kind that never occurred is a hole
// in the test, not a pass.
TEST(ExplorerKinds, EveryKindOccursAcrossTheRuns) {
    const std::string dir = envOr("KVX_EXPLORER_COUNTS", "");
    if (dir.empty()) GTEST_SKIP() << "KVX_EXPLORER_COUNTS names no folder";
    std::map<std::string, int> total;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec)) {
        std::istringstream in(readFile(e.path()));
        std::string k;
        int n;
        while (in >> k >> n) total[k] += n;
    }
    std::string line;
    for (const auto& k : countedKinds()) line += fmt::format(" {}={}", k, total[k]);
    std::printf("explorer kinds across the runs:%s\n", line.c_str());
    const auto excluded = excludedKinds();
    for (const auto& k : countedKinds())
        if (total[k] == 0 && !excluded.count(k)) ADD_FAILURE() << "kind " << k << " never occurred in the runs";
}

TEST(ExplorerKinds, ResetCounts) {
    const std::string dir = envOr("KVX_EXPLORER_COUNTS", "");
    if (dir.empty()) GTEST_SKIP() << "KVX_EXPLORER_COUNTS names no folder";
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
}

// A list's text reads back into the same list; a line of an unknown kind is refused.
TEST(ExplorerLists, ReadBackAndRefuse) {
    const auto list = generate(7, Limits{});
    std::string error;
    auto back = parseList(formatList(list, {"a header"}), &error);
    ASSERT_TRUE(back) << error;
    ASSERT_EQ(back->size(), list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ((*back)[i].atMs, list[i].atMs);
        EXPECT_EQ((*back)[i].kind, list[i].kind);
        EXPECT_EQ((*back)[i].args, list[i].args);
    }
    EXPECT_FALSE(parseList("0 setup\n100 teleport\n", &error));
    EXPECT_NE(error.find("line 2"), std::string::npos);
    EXPECT_FALSE(parseList("soon drop R1.INP Item1\n", &error));
    // The same seed makes the same list; a left-out kind is never drawn.
    Limits l;
    l.steps = 300;
    l.excluded = {"kill", "t-late"};
    const auto a = generate(11, l), b = generate(11, l);
    EXPECT_EQ(formatList(a), formatList(b));
    for (const auto& act : a) {
        EXPECT_NE(act.kind, "kill");
        EXPECT_NE(act.kind, "t-late");
    }
}

// The explorer steps the agent's wall clock through libfaketime's timestamp file and relies
// on FAKETIME_DONT_FAKE_MONOTONIC=1 to leave the tick clocks alone: timers and the since-boot
// tick count must keep real time. Without the flag libfaketime moves CLOCK_BOOTTIME too.
TEST(ExplorerClock, FaketimeMovesTheWallClockAndNotTheTickCount) {
    ASSERT_TRUE(fs::exists(KVX_FAKETIME_LIB)) << "scripts/setup.sh installs faketime";
    kvx::testing::TempDir dir;
    const fs::path file = dir.path() / "faketime.rc";
    auto probe = [&](const std::string& offset, bool keepTicks) {
        std::ofstream(file) << offset << "\n";
        std::string cmd = fmt::format("LD_PRELOAD={} FAKETIME_TIMESTAMP_FILE={} FAKETIME_NO_CACHE=1 {} {}",
                                      KVX_FAKETIME_LIB, file.string(),
                                      keepTicks ? "FAKETIME_DONT_FAKE_MONOTONIC=1" : "", KVX_CLOCK_PROBE);
        auto ns = [](clockid_t id) {
            timespec t{};
            clock_gettime(id, &t);
            return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
        };
        const long long realBefore = ns(CLOCK_REALTIME), bootBefore = ns(CLOCK_BOOTTIME),
                        monoBefore = ns(CLOCK_MONOTONIC);
        FILE* p = ::popen(cmd.c_str(), "r");
        long long real = 0, mono = 0, boot = 0;
        EXPECT_EQ(std::fscanf(p, "%lld %lld %lld", &real, &mono, &boot), 3);
        ::pclose(p);
        const long long realAfter = ns(CLOCK_REALTIME), bootAfter = ns(CLOCK_BOOTTIME), monoAfter = ns(CLOCK_MONOTONIC);
        struct Seen {
            long long realShift, bootInside, monoInside;
        };
        const long long s = 1000000000LL;
        return Seen{(real - realBefore) / s, boot >= bootBefore && boot <= bootAfter,
                    mono >= monoBefore && mono <= monoAfter};
        (void)realAfter;
    };
    for (const char* offset : {"+3600", "-3600", "+86390", "+0"}) {
        SCOPED_TRACE(offset);
        const auto seen = probe(offset, true);
        const long long want = std::atoll(offset);
        EXPECT_GE(seen.realShift, want - 2);
        EXPECT_LE(seen.realShift, want + 2);
        EXPECT_TRUE(seen.bootInside) << "CLOCK_BOOTTIME moved";
        EXPECT_TRUE(seen.monoInside) << "CLOCK_MONOTONIC moved";
    }
    const auto faked = probe("+3600", false);
    EXPECT_FALSE(faked.bootInside) << "without FAKETIME_DONT_FAKE_MONOTONIC libfaketime moves CLOCK_BOOTTIME";
}

}  // namespace
}  // namespace kvx::explorer
