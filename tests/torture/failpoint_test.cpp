// Crashes at named points of the file operations while a receipt is filed against the
// stand-in terminal: the crash-test agent ends at the point (killed, or after a played power
// cut), the shipped agent starts again on what is left, and the receipt must be archived
// once, with its answer, signed once, with nothing left behind in the processing folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "terminal-sim/sim.h"
#include "torture/failpoints.h"

namespace kvx::torture {
namespace {

namespace fs = std::filesystem;

const char* kToken = "failpoint-token-0123456789abcdef";
const char* kPin = "4321";
const char* kReceipt =
    "S;Hljeb;1.20;2;;;2;;3870000000017\n"
    "T;0\n";

/// The points of the file operations on this system (src/common/failpoint.h lists them).
const std::set<std::string> kPlatformPoints = {
    "fs.write-atomic.before-sync", "fs.write-atomic.before-rename", "fs.rename.before-dir-sync",
    "fs.write-new.before-sync",    "fs.write-new.before-link",      "fs.link.before-dir-sync",
    "fs.append.before-sync",       "fs.append.before-dir-sync",     "fs.rename-noreplace.after-rename",
    "fs.remove.after-unlink",
};

TEST(FailpointSources, ThePlatformTableHasEveryPointOfTheFileOperations) {
    std::set<std::string> inSources;
    for (const auto& name : sourcePointNames())
        if (name.starts_with("fs.")) inSources.insert(name);
    EXPECT_EQ(inSources, kPlatformPoints);
    std::vector<std::string> missing;
    for (const auto& p : pointsMissingFrom(kPlatformPoints))
        if (p.starts_with("fs.")) missing.push_back(p);
    EXPECT_EQ(missing, std::vector<std::string>{});
}

TEST(FailpointSources, CrashPointsNumberEachHit) {
    EXPECT_EQ(crashPoints({"a", "b", "a", "a"}), (std::vector<std::string>{"a#1", "b#1", "a#2", "a#3"}));
}

struct Row {
    std::string name;
    CrashAt at;
    std::vector<std::string> left;  // the files the crash leaves in inbox/ and processing/
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class CrashWhileFiling : public e2e::SiteTest, public ::testing::WithParamInterface<Row> {
protected:
    void SetUp() override {
        termsim::Options opt;
        opt.token = kToken;
        opt.pin = kPin;
        sim_ = std::make_unique<termsim::TerminalSim>(opt);
        std::string err;
        ASSERT_TRUE(sim_->start(&err)) << err;
        site_.writeConfig(fmt::format(
            "[Paths]\nWatchDir={0}/inbox\nArchiveDir={0}/archive\nErrorDir={0}/error\n"
            "ProcessingDir={0}/processing\n"
            "[API]\nEndpoint={1}/api/invoices\nBearerToken={2}\nPINCode={3}\nTimeout=5\n"
            "[Logging]\nFilePath={0}/agent.log\nConsole=no\n"
            "[Service]\nPollInterval=1\n",
            site_.dir().string(), sim_->baseUrl(), kToken, kPin));
    }

    /// Every file under a folder, relative to the site.
    std::vector<std::string> filesUnder(const std::string& rel) const {
        std::vector<std::string> out;
        std::error_code ec;
        if (!fs::is_directory(site_.path(rel), ec)) return out;
        for (auto it = fs::recursive_directory_iterator(site_.path(rel), ec); it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (!it->is_directory(ec)) out.push_back(fs::relative(it->path(), site_.dir()).generic_string());
        std::sort(out.begin(), out.end());
        return out;
    }

    std::unique_ptr<termsim::TerminalSim> sim_;
};

TEST_P(CrashWhileFiling, RestartFilesTheReceiptOnce) {
    const Row& row = GetParam();
    // A first receipt filed whole, so that the agent knows where the terminal's journal
    // stands: a submission whose outcome a crash left unknown is then settled from the
    // journal instead of waiting for the operator.
    drop("F0000.INP", kReceipt);
    site_.start();
    ASSERT_TRUE(waitFiled("F0000.INP")) << site_.err() << log();
    site_.signal(SIGINT);
    ASSERT_EQ(site_.wait(std::chrono::seconds(40)), 0) << site_.err() << log();

    drop("F0001.INP", kReceipt);

    FailpointRunner runner(site_);
    const CrashRun run = runner.crashAt(row.at, [&] { return fs::exists(archived("F0001.INP")); });
    ASSERT_TRUE(run.reached) << "exit " << run.exitCode.value_or(-1) << "\n" << run.err << log();
    EXPECT_EQ(run.trace.back(), row.at.point.substr(0, row.at.point.rfind('#')));
    // The point lies inside the filing: the receipt had been taken from the inbox.
    EXPECT_NE(std::find(run.trace.begin(), run.trace.end(), "fs.rename-noreplace.after-rename"), run.trace.end())
        << fmt::format("{}", fmt::join(run.trace, "\n"));
    std::vector<std::string> left = filesUnder("inbox");
    for (const auto& f : filesUnder("processing")) left.push_back(f);
    EXPECT_EQ(left, row.left);

    // The shipped agent on what the crash left. Only its own lines count: a kill keeps the
    // lines of the crashed run.
    const std::size_t before = log().size();
    site_.start();
    ASSERT_TRUE(e2e::waitUntil([&] {
        const std::string mine = log().substr(std::min(before, log().size()));
        return mine.find("Agent is running\n") != std::string::npos &&
               mine.find("archived: F0001.INP\n") != std::string::npos;
    })) << site_.err() << log();
    site_.signal(SIGINT);
    ASSERT_EQ(site_.wait(std::chrono::seconds(40)), 0) << site_.err() << log();

    EXPECT_EQ(filesUnder("inbox"), std::vector<std::string>{});
    EXPECT_EQ(filesUnder("processing"), std::vector<std::string>{});
    EXPECT_EQ(filesUnder("error"), std::vector<std::string>{});
    const std::string day = "archive/" + e2e::today() + "/";
    EXPECT_EQ(filesUnder("archive"),
              (std::vector<std::string>{day + "F0000.INP", day + "F0000.INP.receipt.txt", day + "F0000.INP.response.json",
                                        day + "F0001.INP", day + "F0001.INP.receipt.txt",
                                        day + "F0001.INP.response.json"}));
    EXPECT_EQ(e2e::readAll(archived("F0001.INP")), kReceipt);
    const auto answer = nlohmann::json::parse(e2e::readAll(archived("F0001.INP").string() + ".response.json"),
                                              nullptr, false);
    ASSERT_TRUE(answer.is_object());
    // Signed once for each receipt: the second invoice is the crashed receipt's.
    ASSERT_EQ(sim_->invoices().size(), 2u);
    EXPECT_EQ(answer.value("invoiceNumber", std::string()), sim_->invoices().back().invoiceNumber);
    EXPECT_EQ(e2e::readAll(archived("F0001.INP").string() + ".receipt.txt"), answer.value("journal", std::string()));
}

// A run with no point armed files as the shipped agent does, and its trace is the list of
// crash cases of that flow: each hit of each point, in order.
TEST_F(CrashWhileFiling, TraceListsTheCrashCasesOfAFiling) {
    drop("F0001.INP", kReceipt);
    FailpointRunner runner(site_);
    const CrashRun run =
        runner.traceUntil([&] { return log().find("archived: F0001.INP\n") != std::string::npos; });
    ASSERT_EQ(run.exitCode, 0) << run.err << log();
    EXPECT_TRUE(fs::exists(archived("F0001.INP")));
    const std::vector<std::string> cases = crashPoints(run.trace);
    std::printf("crash cases of one filing (%zu):\n  %s\n", cases.size(), fmt::format("{}", fmt::join(cases, "\n  ")).c_str());
    for (const char* expected : {"fs.rename-noreplace.after-rename#1",  // the claim
                                 "fs.rename.before-dir-sync#1",         // the submission record
                                 "fs.link.before-dir-sync#1",           // a side file in the archive
                                 "fs.remove.after-unlink#1"})           // the records removed
        EXPECT_NE(std::find(cases.begin(), cases.end(), expected), cases.end())
            << expected << " not in\n" << fmt::format("{}", fmt::join(cases, "\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Points, CrashWhileFiling,
    ::testing::Values(
        // The submission record is in place, its directory not yet synced: the receipt was
        // not sent. A kill leaves the claimed receipt and its record; after a power cut
        // neither the record nor the claim (a rename whose directories were never synced)
        // is left, and the receipt is back in the inbox.
        Row{"FirstAtomicRenameKilled",
            {"fs.rename.before-dir-sync", CrashMode::Kill},
            {"processing/F0001.INP", "processing/F0001.INP.submission.json"}},
        Row{"FirstAtomicRenamePowerLoss", {"fs.rename.before-dir-sync", CrashMode::PowerLoss}, {"inbox/F0001.INP"}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kvx::torture
