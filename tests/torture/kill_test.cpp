// Kill test: INP files stream into the inbox while the agent is killed with SIGKILL at
// random moments and started again. However the kills land, every file must end up filed
// exactly once, unchanged, with whole side files, signed by the terminal exactly once (a
// kill between the signing and the filing is settled by the saved answer or the terminal's
// journal), and nothing may be left in the inbox or the processing directory.
//
// KVX_TORTURE_LONG=1 runs 300 files and 20 kills instead of 60 and 5 (KVX_TORTURE_FILES and
// KVX_TORTURE_KILLS set either figure); KVX_TORTURE_SEED repeats a run with the seed that an
// earlier run printed. KVX_TORTURE_DELAY_MS sets the longest time the terminal takes per
// invoice (default 400) and KVX_TORTURE_TIMEOUT the agent's Timeout (default 5): a terminal
// slower than the Timeout signs invoices whose answer the agent no longer waits for.
// KVX_TORTURE_CONCURRENT sets MaxConcurrent (default 1): several submissions out at once
// when a kill lands.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <random>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "json/read.h"
#include "terminal-sim/sim.h"

namespace kvx::e2e {
namespace {

namespace fs = std::filesystem;

const char* kToken = "torture-token-0123456789abcdef";
const char* kPin = "4321";

struct Mode {
    int files;
    int kills;
    int maxDelayMs = 400;
    int timeout = 5;
    int maxConcurrent = 1;
};

Mode mode() {
    const char* v = std::getenv("KVX_TORTURE_LONG");
    Mode m = v && std::string(v) == "1" ? Mode{300, 20} : Mode{60, 5};
    if (const char* f = std::getenv("KVX_TORTURE_FILES")) m.files = std::max(1, std::atoi(f));
    if (const char* k = std::getenv("KVX_TORTURE_KILLS")) m.kills = std::max(0, std::atoi(k));
    if (const char* d = std::getenv("KVX_TORTURE_DELAY_MS")) m.maxDelayMs = std::max(0, std::atoi(d));
    if (const char* t = std::getenv("KVX_TORTURE_TIMEOUT")) m.timeout = std::max(1, std::atoi(t));
    if (const char* c = std::getenv("KVX_TORTURE_CONCURRENT")) m.maxConcurrent = std::max(1, std::atoi(c));
    return m;
}

unsigned seed() {
    if (const char* v = std::getenv("KVX_TORTURE_SEED")) return static_cast<unsigned>(std::stoul(v));
    return std::random_device{}();
}

/// The input file i: its item name is unique, so its invoices can be told apart.
std::string itemName(int i) { return fmt::format("TortureItem{:05}", i); }
std::string fileName(int i) { return fmt::format("T{:05}.INP", i); }
std::string content(int i) {
    return fmt::format("S;{};{}.{:02};1;;;2;;3870000000017\nT;0\n", itemName(i), 1 + i % 50, i % 100);
}

/// What a filed name stands for: "T00012~2.INP" -> "T00012.INP".
std::string originalName(const std::string& filed) {
    static const std::regex alt(R"(^(.*)~[0-9]+(\.INP)$)");
    std::smatch m;
    if (std::regex_match(filed, m, alt)) return m[1].str() + m[2].str();
    return filed;
}

bool isInp(const std::string& name) {
    return name.size() > 4 && name.ends_with(".INP") && name[0] != '.';
}
/// Temporary files of the atomic writes: ".<name>.tmp-<16 hex digits>".
bool isTemp(const std::string& name) { return name[0] == '.' && name.find(".tmp-") != std::string::npos; }

std::vector<fs::path> filesUnder(const fs::path& root) {
    std::vector<fs::path> out;
    std::error_code ec;
    if (!fs::exists(root, ec)) return out;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (ec) break;
        if (it->is_regular_file(ec) && it->path().filename() != kLockFile) out.push_back(it->path());
    }
    return out;
}

std::size_t inpCount(const fs::path& root) {
    std::size_t n = 0;
    for (const auto& p : filesUnder(root))
        if (isInp(p.filename().string())) ++n;
    return n;
}

class KillTest : public ::testing::Test {
protected:
    std::string config() const {
        // The margin covers the longest time the terminal takes beyond the Timeout.
        const Mode m = mode();
        const int margin = std::max(1, (m.maxDelayMs + 999) / 1000 - m.timeout + 1);
        return fmt::format(
            "[Paths]\nWatchDir={0}/inbox\nArchiveDir={0}/archive\nErrorDir={0}/error\n"
            "ProcessingDir={0}/processing\n"
            "[API]\nEndpoint={1}/api/invoices\nBearerToken={2}\nPINCode={3}\nTimeout={4}\nLateSigningMargin={5}\n"
            "[Logging]\nFilePath={0}/agent.log\nConsole=no\n"
            "[Service]\nPollInterval=1\nMaxConcurrent={6}\n",
            site_.dir().string(), sim_->baseUrl(), kToken, kPin, m.timeout, margin, m.maxConcurrent);
    }

    /// Starts the agent and waits until it reports that it runs.
    void startAgent() {
        fs::remove(site_.path("status.json"));
        site_.start();
        ASSERT_TRUE(waitUntil([&] { return site_.file("status.json").find("\"running\"") != std::string::npos; }))
            << site_.err();
    }

    Site site_;
    std::unique_ptr<termsim::TerminalSim> sim_;
};

TEST_F(KillTest, EveryFileIsFiledOnceWhateverTheKills) {
    const Mode m = mode();
    const unsigned s = seed();
    std::printf("kill test: %d files, %d kills, terminal 0-%d ms per invoice, Timeout %d s, MaxConcurrent %d, "
                "seed %u (KVX_TORTURE_SEED=%u repeats it)\n",
                m.files, m.kills, m.maxDelayMs, m.timeout, m.maxConcurrent, s, s);
    std::fflush(stdout);
    std::mt19937 rng(s);
    std::mt19937 writerRng(s ^ 0x9e3779b9u);

    termsim::Options opt;
    opt.token = kToken;
    opt.pin = kPin;
    sim_ = std::make_unique<termsim::TerminalSim>(opt);
    std::string err;
    ASSERT_TRUE(sim_->start(&err)) << err;
    fs::create_directories(site_.path("inbox"));
    site_.writeConfig(config());
    startAgent();
    // The first file goes through alone: from then on the agent knows where the terminal's
    // journal stands, which a submission cut off by a kill needs to be settled.
    writeAll(site_.path("inbox/" + fileName(0)), content(0));
    ASSERT_TRUE(waitUntil([&] { return inpCount(site_.path("archive")) == 1; })) << site_.err();

    // Kills come every 0.3 to 1.7 s; the files are spread over about the same time so that
    // kills land while files arrive, wait to settle, are submitted and are filed.
    const int meanGapMs = std::max(1, m.kills * 1000 / m.files);
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        std::uniform_int_distribution<int> gap(0, 2 * meanGapMs);
        for (int i = 1; i < m.files; ++i) {
            writeAll(site_.path("inbox/" + fileName(i)), content(i));
            std::this_thread::sleep_for(std::chrono::milliseconds(gap(writerRng)));
        }
        writing = false;
    });

    // The terminal takes a time of its own for every invoice, so that kills often land
    // mid-request; one slower than the Timeout signs after the agent stopped waiting.
    termsim::Fault slow;
    slow.endpoint = "/api/invoices";
    slow.method = "POST";
    slow.delayMaxMs = m.maxDelayMs;
    sim_->addFault(slow);
    std::uniform_int_distribution<int> killGap(300, 1700);
    for (int k = 0; k < m.kills; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(killGap(rng)));
        site_.signal(SIGKILL);
        ASSERT_TRUE(site_.wait(std::chrono::seconds(10)).has_value());
        startAgent();
        if (HasFatalFailure()) break;
    }
    writer.join();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_FALSE(writing);

    // The last run is left alone until every file is filed.
    const bool settled = waitUntil(
        [&] {
            return filesUnder(site_.path("inbox")).empty() && filesUnder(site_.path("processing")).empty() &&
                   inpCount(site_.path("archive")) + inpCount(site_.path("error")) >=
                       static_cast<std::size_t>(m.files);
        },
        std::chrono::seconds(120 + m.files * (m.maxDelayMs / 1000 + 1)));
    if (!settled) {
        // What was still waiting, and what the last runs said about it.
        std::string waiting;
        for (const char* dir : {"inbox", "processing"})
            for (const auto& p : filesUnder(site_.path(dir))) waiting += " " + std::string(dir) + "/" + p.filename().string();
        const std::string log = stripStamps(site_.file("agent.log"));
        ADD_FAILURE() << "the agent did not file everything in time; waiting:" << waiting << "\nlog tail:\n"
                      << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
    }
    site_.signal(SIGINT);
    ASSERT_EQ(site_.wait(std::chrono::seconds(60)), 0) << stripStamps(site_.file("agent.log"));

    // Nothing left behind in the inbox or the processing directory.
    std::vector<std::string> leftovers, temps;
    for (const char* dir : {"inbox", "processing"})
        for (const auto& p : filesUnder(site_.path(dir))) {
            if (isTemp(p.filename().string())) temps.push_back(p.string());
            else leftovers.push_back(p.string());
        }
    EXPECT_TRUE(leftovers.empty()) << fmt::format("left behind: {}", fmt::join(leftovers, ", "));

    // Every input exactly once, unchanged; every side file whole.
    std::map<std::string, int> filedCount;
    std::size_t archived = 0, errored = 0;
    std::vector<std::string> noResponse;
    std::vector<std::string> problems;
    for (const char* root : {"archive", "error"}) {
        for (const auto& p : filesUnder(site_.path(root))) {
            const std::string name = p.filename().string();
            const std::string base = p.string();
            if (isTemp(name)) {
                temps.push_back(base);
                continue;
            }
            if (!isInp(name)) continue;
            const std::string original = originalName(name);
            ++filedCount[original];
            (std::string(root) == "archive" ? archived : errored)++;
            int i = -1;
            if (std::sscanf(original.c_str(), "T%05d.INP", &i) != 1 || i < 0 || i >= m.files) {
                problems.push_back("unknown file filed: " + base);
                continue;
            }
            if (readAll(p) != content(i)) problems.push_back("content changed: " + base);

            const bool hasResponse = fs::exists(base + ".response.json");
            if (hasResponse) {
                auto json = nlohmann::json::parse(readAll(base + ".response.json"), nullptr, false);
                if (json.is_discarded() || !json.is_object())
                    problems.push_back("response file is not whole JSON: " + base + ".response.json");
                else if (fs::exists(base + ".receipt.txt") &&
                         json.value("journal", std::string()) != readAll(base + ".receipt.txt"))
                    problems.push_back("receipt text differs from the journal: " + base + ".receipt.txt");
            }
            if (std::string(root) == "archive") {
                if (!hasResponse) noResponse.push_back(name);
            } else {
                const std::string reason = readAll(base + ".error.txt");
                static const std::regex three(R"(Timestamp: [^\n]+\nFile: [^\n]+\nReason: [^\n]*\n)");
                if (!std::regex_match(reason, three))
                    problems.push_back("reason file is not three whole lines: " + base + ".error.txt");
                else
                    problems.push_back("filed as an error: " + base + " - " + reason.substr(reason.find("Reason: ")));
            }
        }
    }
    // A receipt filed as a failure although the terminal signed it.
    std::vector<std::string> failedWhileSigned;
    for (const auto& p : filesUnder(site_.path("error"))) {
        const std::string name = p.filename().string();
        int i = -1;
        if (isInp(name) && std::sscanf(originalName(name).c_str(), "T%05d.INP", &i) == 1)
            for (const auto& inv : sim_->invoices())
                if (inv.requestBody.find(itemName(i)) != std::string::npos) {
                    failedWhileSigned.push_back(name);
                    break;
                }
    }
    std::vector<std::string> lost, doubled;
    for (int i = 0; i < m.files; ++i) {
        const int n = filedCount[fileName(i)];
        if (n == 0) lost.push_back(fileName(i));
        if (n > 1) doubled.push_back(fileName(i));
    }

    // Invoices signed per input file, told apart by the unique item names.
    std::map<std::string, int> signedPerItem;
    for (const auto& inv : sim_->invoices()) {
        const std::size_t at = inv.requestBody.find("TortureItem");
        if (at != std::string::npos) ++signedPerItem[inv.requestBody.substr(at, 16)];
    }
    int signedTwice = 0, extraSignings = 0;
    for (const auto& [item, n] : signedPerItem)
        if (n > 1) {
            ++signedTwice;
            extraSignings += n - 1;
        }

    // Files whose submission a kill cut off, settled without a second one.
    const std::string log = stripStamps(site_.file("agent.log"));
    const auto count = [&](const std::string& part) {
        std::size_t n = 0;
        for (auto at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
        return n;
    };
    const std::size_t fromJournal = count("with the answer found in the terminal's journal");
    const std::size_t fromSaved = count("with the answer saved before the interruption");

    std::printf("kill test result: seed %u, files %d, kills %d, archived %zu, filed as errors %zu, lost %zu, "
                "filed more than once %zu, archived without response file %zu, files signed more than once %d "
                "(%d extra signings), filed as failed while signed %zu, settled from the journal %zu, from a "
                "saved answer %zu, temporary files left %zu\n",
                s, m.files, m.kills, archived, errored, lost.size(), doubled.size(), noResponse.size(),
                signedTwice, extraSignings, failedWhileSigned.size(), fromJournal, fromSaved, temps.size());
    for (const auto& n : noResponse) std::printf("  archived without response file: %s\n", n.c_str());
    for (const auto& t : temps) std::printf("  temporary file left: %s\n", t.c_str());
    std::fflush(stdout);

    EXPECT_TRUE(lost.empty()) << fmt::format("lost: {}", fmt::join(lost, ", "));
    EXPECT_TRUE(doubled.empty()) << fmt::format("filed more than once: {}", fmt::join(doubled, ", "));
    EXPECT_EQ(signedTwice, 0) << "files signed more than once";
    EXPECT_TRUE(failedWhileSigned.empty())
        << fmt::format("filed as failed while signed: {}", fmt::join(failedWhileSigned, ", "));
    EXPECT_TRUE(problems.empty()) << fmt::format("{}", fmt::join(problems, "\n"));
    // An archived file whose answer was never written has lost the record of its invoice.
    EXPECT_TRUE(noResponse.empty()) << fmt::format("archived without response file: {}", fmt::join(noResponse, ", "));
}

}  // namespace
}  // namespace kvx::e2e
