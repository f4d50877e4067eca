// Crashes at named points of the file operations while a receipt is filed against the
// stand-in terminal: the crash-test agent ends at the point (killed, or after a played power
// cut), the shipped agent starts again on what is left, and the receipt must be archived
// once, with its answer, signed once, with nothing left behind in the processing folder.
// The same for the operator's repair of a signed receipt in the error folder
// (reconcile --journal --repair): cut off at each point, finished by the next start of the
// agent or the next repair, archived once and nothing orphaned.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "intake/filing_journal.h"
#include "intake/repair.h"
#include "terminal-sim/sim.h"
#include "torture/failpoints.h"

namespace kvx::torture {
namespace {

namespace fs = std::filesystem;

const char* kToken = "failpoint-token-0123456789abcdef";
const char* kPin = "4321";

/// The points of the file operations on this system (src/common/failpoint.h lists them).
const std::set<std::string> kPlatformPoints = {
    "fs.write-atomic.before-sync", "fs.write-atomic.before-rename", "fs.rename.before-dir-sync",
    "fs.write-new.before-sync",    "fs.write-new.before-link",      "fs.link.before-dir-sync",
    "fs.append.before-sync",       "fs.append.before-dir-sync",     "fs.rename-noreplace.after-rename",
    "fs.rename-noreplace.before-source-sync", "fs.sync-moves.before-source-sync", "fs.remove.after-unlink",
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

/// One crash case of a receipt's filing: the point (and which of its hits) where the process
/// ends, and what that point stands for. `freshBook`: the number file is removed before the
/// crashed run, so that the run creates it (the point lies in that creation).
struct Row {
    std::string name;
    std::string point;
    std::string step;
    bool freshBook = false;
};

/// Every crash case of one receipt's filing, in the order the filing reaches them (a trace of
/// the flow lists them: TraceListsTheCrashCasesOfAFiling). The table test fails when a point
/// marked in the sources is missing here or a row's point is not reached.
const std::vector<Row> kFilingPoints = {
    {"ClaimMarked", "intake.claim-marked#1", "the claim's order marker made, the receipt not moved yet"},
    {"ClaimMovedBeforeAnySync", "fs.rename-noreplace.after-rename#1", "claimed into processing, no folder synced"},
    {"Claimed", "intake.claimed#1", "claimed, its folders left for the batch's sync"},
    {"ClaimMovedInboxNotSynced", "fs.sync-moves.before-source-sync#1", "claimed, processing synced, inbox not"},
    {"RecordWrittenNotSynced", "fs.write-atomic.before-sync#1", "the record's data written, not synced"},
    {"RecordSyncedNotInPlace", "fs.write-atomic.before-rename#1", "the record synced under its temporary name"},
    {"RecordInPlaceFolderNotSynced", "fs.rename.before-dir-sync#1", "the record in place, its folder not synced"},
    {"RecordWritten", "intake.record-written#1", "the record written and synced: the request goes next"},
    {"AnswerArrived", "intake.answer-arrived#1", "signed, the answer arrived, nothing held yet"},
    {"AnswerHeld", "intake.answer-held#1", "the number held in memory"},
    {"AnswerWrittenNotSynced", "fs.write-atomic.before-sync#2", "the answer's data written, not synced"},
    {"AnswerSyncedNotInPlace", "fs.write-atomic.before-rename#2", "the answer synced under its temporary name"},
    {"AnswerInPlaceFolderNotSynced", "fs.rename.before-dir-sync#2", "the answer in place, its folder not synced"},
    {"AnswerSaved", "intake.answer-saved#1", "the answer saved"},
    {"ClaimAppendedNotSynced", "fs.append.before-sync#1", "the number's claim appended, not synced"},
    {"NumberFileCreatedFolderNotSynced", "fs.append.before-dir-sync#1", "the number file created, its folder not synced",
     true},
    {"ClaimWritten", "intake.claim-written#1", "the claim written"},
    {"ResponseWrittenNotSynced", "fs.write-new.before-sync#1", "the archive's response file written, not synced"},
    {"ResponseSyncedNoName", "fs.write-new.before-link#1", "the response file synced, without its name"},
    {"ResponseNamedFolderNotSynced", "fs.link.before-dir-sync#1", "the response file named, its folder not synced"},
    {"ResponseWritten", "filing.side-written#1", "the archive's response file written"},
    {"ReceiptTextWrittenNotSynced", "fs.write-new.before-sync#2", "the receipt text written, not synced"},
    {"ReceiptTextSyncedNoName", "fs.write-new.before-link#2", "the receipt text synced, without its name"},
    {"ReceiptTextNamedFolderNotSynced", "fs.link.before-dir-sync#2", "the receipt text named, its folder not synced"},
    {"ReceiptTextWritten", "filing.side-written#2", "the archive's receipt text written: the move goes next"},
    {"MovedBeforeAnySync", "fs.rename-noreplace.after-rename#2", "moved into the archive, no folder synced"},
    {"MovedProcessingNotSynced", "fs.rename-noreplace.before-source-sync#1", "moved, the archive synced, processing not"},
    {"Moved", "filing.moved#1", "archived: the side records go next"},
    {"RecordRemoved", "fs.remove.after-unlink#1", "the record removed"},
    {"RecordRemovedAnswerNot", "ledger.record-removed#1", "the record removed, the answer not yet"},
    {"AnswerRemoved", "fs.remove.after-unlink#2", "the answer removed"},
    {"MarkerRemoved", "fs.remove.after-unlink#3", "the claim's order marker removed"},
};

/// Every crash case of a repair by `reconcile --journal --repair`, in the order a repair
/// reaches them (TraceListsTheCrashCasesOfARepair).
const std::vector<Row> kRepairPoints = {
    {"RecordWrittenNotSynced", "fs.write-atomic.before-sync#1", "the repair's record written, not synced"},
    {"RecordSyncedNotInPlace", "fs.write-atomic.before-rename#1", "the record synced under its temporary name"},
    {"RecordInPlaceFolderNotSynced", "fs.rename.before-dir-sync#1", "the record in place, its folder not synced"},
    {"RecordWritten", "repair.pending-written#1", "the record written: the side files go next"},
    {"ResponseWrittenNotSynced", "fs.write-new.before-sync#1", "the archive's response file written, not synced"},
    {"ResponseSyncedNoName", "fs.write-new.before-link#1", "the response file synced, without its name"},
    {"ResponseNamedFolderNotSynced", "fs.link.before-dir-sync#1", "the response file named, its folder not synced"},
    {"ResponseWritten", "repair.side-written#1", "the archive's response file written"},
    {"ReceiptTextWrittenNotSynced", "fs.write-new.before-sync#2", "the receipt text written, not synced"},
    {"ReceiptTextSyncedNoName", "fs.write-new.before-link#2", "the receipt text synced, without its name"},
    {"ReceiptTextNamedFolderNotSynced", "fs.link.before-dir-sync#2", "the receipt text named, its folder not synced"},
    {"ReceiptTextWritten", "repair.side-written#2", "the side files written: the move goes next"},
    {"MovedBeforeAnySync", "fs.rename-noreplace.after-rename#1", "moved into the archive, no folder synced"},
    {"MovedErrorNotSynced", "fs.rename-noreplace.before-source-sync#1", "moved, the archive synced, the error folder not"},
    {"Moved", "repair.moved#1", "archived: the reason file goes next"},
    {"ReasonRenamedNotSynced", "fs.rename-noreplace.after-rename#2", "the reason file renamed, its folder not synced"},
    {"ReasonSetAside", "repair.reason-set-aside#1", "the reason file set aside: the journal's line goes next"},
    {"LineAppendedNotSynced", "fs.append.before-sync#1", "the filing journal's line appended, not synced"},
    {"Journaled", "repair.journaled#1", "the line written: the record goes next"},
    {"RecordRemoved", "fs.remove.after-unlink#1", "the record removed"},
};

TEST(FailpointSources, TheFilingTableHasEveryPointOfTheCode) {
    std::set<std::string> table;
    for (const auto& r : kFilingPoints) table.insert(r.point.substr(0, r.point.rfind('#')));
    for (const auto& r : kRepairPoints) table.insert(r.point.substr(0, r.point.rfind('#')));
    EXPECT_EQ(pointsMissingFrom(table), std::vector<std::string>{});
    // And no row for a point the code no longer has.
    const auto inSources = sourcePointNames();
    for (const auto& name : table) EXPECT_TRUE(inSources.count(name)) << name << " is no point of the code";
}

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class CrashWhileFiling : public e2e::SiteTest, public ::testing::WithParamInterface<std::tuple<Row, CrashMode>> {
protected:
    void SetUp() override {
        termsim::Options opt;
        opt.token = kToken;
        opt.pin = kPin;
        sim_ = std::make_unique<termsim::TerminalSim>(opt);
        std::string err;
        ASSERT_TRUE(sim_->start(&err)) << err;
        // A short Timeout and margin: a submission whose answer a crash cut off is settled
        // from the journal a few seconds after it was sent.
        site_.writeConfig(fmt::format(
            "[Paths]\nWatchDir={0}/inbox\nArchiveDir={0}/archive\nErrorDir={0}/error\n"
            "ProcessingDir={0}/processing\n"
            "[API]\nEndpoint={1}/api/invoices\nBearerToken={2}\nPINCode={3}\nTimeout=2\nLateSigningMargin=1\n"
            "[Logging]\nFilePath={0}/agent.log\nConsole=no\n"
            "[Service]\nPollInterval=1\n",
            site_.dir().string(), sim_->baseUrl(), kToken, kPin));
    }

    /// Every file under a folder, relative to the site (the agent's lock file left out).
    std::vector<std::string> filesUnder(const std::string& rel) const {
        std::vector<std::string> out;
        std::error_code ec;
        if (!fs::is_directory(site_.path(rel), ec)) return out;
        for (auto it = fs::recursive_directory_iterator(site_.path(rel), ec); it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (!it->is_directory(ec) && it->path().filename() != e2e::kLockFile)
                out.push_back(fs::relative(it->path(), site_.dir()).generic_string());
        std::sort(out.begin(), out.end());
        return out;
    }

    /// The invoices the terminal signed for a receipt, told apart by its item.
    std::vector<std::string> signedFor(const std::string& item) const {
        std::vector<std::string> out;
        for (const auto& inv : sim_->invoices())
            if (inv.requestBody.find(item) != std::string::npos) out.push_back(inv.invoiceNumber);
        return out;
    }

    /// Archived once, with its answer and receipt text, the answer being its only invoice.
    void expectArchivedOnce(const std::string& name, const std::string& item) {
        const auto numbers = signedFor(item);
        ASSERT_EQ(numbers.size(), 1u) << name << " signed " << numbers.size() << " times\n" << log();
        EXPECT_EQ(e2e::readAll(archived(name)), receiptOf(item));
        const auto answer =
            nlohmann::json::parse(e2e::readAll(archived(name).string() + ".response.json"), nullptr, false);
        ASSERT_TRUE(answer.is_object()) << name;
        EXPECT_EQ(answer.value("invoiceNumber", std::string()), numbers.front()) << name;
        EXPECT_EQ(e2e::readAll(archived(name).string() + ".receipt.txt"), answer.value("journal", std::string()));
    }

    static std::string receiptOf(const std::string& item) { return "S;" + item + ";1.20;2;;;2;;3870000000017\nT;0\n"; }

    std::unique_ptr<termsim::TerminalSim> sim_;
};

TEST_P(CrashWhileFiling, RestartFilesTheReceiptOnce) {
    const auto& [row, mode] = GetParam();
    // A first receipt filed whole, so that the agent knows where the terminal's journal
    // stands: a submission whose outcome a crash left unknown is then settled from the
    // journal instead of waiting for the operator.
    drop("F0000.INP", receiptOf("Warmup"));
    site_.start();
    ASSERT_TRUE(waitFiled("F0000.INP")) << site_.err() << log();
    site_.signal(SIGINT);
    ASSERT_EQ(site_.wait(std::chrono::seconds(40)), 0) << site_.err() << log();
    if (row.freshBook) fs::remove(site_.path("invoice-numbers.jsonl"));

    drop("F0001.INP", receiptOf("Crashed"));
    FailpointRunner runner(site_);
    const CrashRun run = runner.crashAt({row.point, mode}, [&] { return fs::exists(archived("F0001.INP")) &&
                                                                        filesUnder("processing").empty(); });
    ASSERT_TRUE(run.reached) << row.step << ": not reached, exit " << run.exitCode.value_or(-1) << "\n"
                             << fmt::format("{}", fmt::join(run.trace, "\n")) << "\n" << run.err << log();
    EXPECT_EQ(run.trace.back(), row.point.substr(0, row.point.rfind('#')));

    // The shipped agent on what the crash left, with a second receipt behind the first.
    // Only its own lines count: a kill keeps the lines of the crashed run.
    drop("F0002.INP", receiptOf("Behind"));
    const std::size_t before = log().size();
    site_.start();
    ASSERT_TRUE(e2e::waitUntil(
        [&] {
            const std::string mine = log().substr(std::min(before, log().size()));
            return (mine.find("archived: F0001.INP\n") != std::string::npos || fs::exists(archived("F0001.INP"))) &&
                   mine.find("archived: F0002.INP\n") != std::string::npos;
        },
        std::chrono::seconds(40)))
        << row.step << "\n" << site_.err() << log();
    site_.signal(SIGINT);
    ASSERT_EQ(site_.wait(std::chrono::seconds(40)), 0) << site_.err() << log();

    EXPECT_EQ(filesUnder("inbox"), std::vector<std::string>{});
    EXPECT_EQ(filesUnder("processing"), std::vector<std::string>{});
    EXPECT_EQ(filesUnder("error"), std::vector<std::string>{});
    const std::string day = "archive/" + e2e::today() + "/";
    std::vector<std::string> whole;
    for (const char* name : {"F0000.INP", "F0001.INP", "F0002.INP"})
        for (const char* suffix : {"", ".receipt.txt", ".response.json"}) whole.push_back(day + name + suffix);
    EXPECT_EQ(filesUnder("archive"), whole) << row.step;
    expectArchivedOnce("F0001.INP", "Crashed");
    expectArchivedOnce("F0002.INP", "Behind");
    EXPECT_EQ(sim_->invoices().size(), 3u) << log();
}

// Every row of the table is reached by a filing, and in the order of the table.
TEST_F(CrashWhileFiling, TraceListsTheCrashCasesOfAFiling) {
    drop("F0000.INP", receiptOf("Warmup"));
    site_.start();
    ASSERT_TRUE(waitFiled("F0000.INP")) << site_.err() << log();
    site_.signal(SIGINT);
    ASSERT_EQ(site_.wait(std::chrono::seconds(40)), 0) << site_.err() << log();
    fs::remove(site_.path("invoice-numbers.jsonl"));  // so that the filing creates it

    drop("F0001.INP", receiptOf("Traced"));
    FailpointRunner runner(site_);
    const CrashRun run =
        runner.traceUntil([&] { return log().find("archived: F0001.INP\n") != std::string::npos; });
    ASSERT_EQ(run.exitCode, 0) << run.err << log();
    EXPECT_TRUE(fs::exists(archived("F0001.INP")));
    const std::vector<std::string> cases = crashPoints(run.trace);
    std::vector<std::string> rows;
    for (const auto& r : kFilingPoints) rows.push_back(r.point);
    // The filing's cases, up to the stop (whose status write is no step of the receipt).
    const std::vector<std::string> filing(cases.begin(), cases.begin() + std::min(cases.size(), rows.size()));
    EXPECT_EQ(filing, rows) << fmt::format("the filing's crash cases:\n  {}", fmt::join(cases, "\n  "));
}

INSTANTIATE_TEST_SUITE_P(Points, CrashWhileFiling,
                         ::testing::Combine(::testing::ValuesIn(kFilingPoints),
                                            ::testing::Values(CrashMode::Kill, CrashMode::PowerLoss)),
                         [](const auto& info) {
                             return std::get<0>(info.param).name +
                                    (std::get<1>(info.param) == CrashMode::Kill ? "Killed" : "PowerLoss");
                         });

// A receipt the terminal signed, filed in the error folder with the journal's line of its
// submission: the repair archives it with the journal's answer.
class CrashWhileRepairing : public CrashWhileFiling {
protected:
    static std::string body(const std::string& item) {
        return fmt::format(R"({{"invoiceRequest":{{"invoiceType":"Normal","transactionType":"Sale",)"
                           R"("payment":[{{"amount":2.4,"paymentType":"Cash"}}],"items":[{{"name":"{}","gtin":)"
                           R"("3870000000017","labels":["Е"],"totalAmount":2.4,"unitPrice":1.2,"quantity":2}}],)"
                           R"("cashier":"Agent"}}}})",
                           item);
    }

    // R1.INP and R3.INP archived around X.INP, whose invoice lies between them; X.INP in the
    // error folder as the agent files an outcome it could not settle.
    void SetUp() override {
        CrashWhileFiling::SetUp();
        std::string numbers[3];
        for (int i = 0; i < 3; ++i) {
            auto answer = sim_->signForeign(body(i == 1 ? "X" : fmt::format("R{}", i + 1)));
            ASSERT_TRUE(answer);
            numbers[i] = (*answer)["invoiceNumber"].get<std::string>();
            if (i == 1) continue;
            const std::string name = fmt::format("R{}.INP", i + 1);
            e2e::writeAll(archived(name), "INP " + name);
            e2e::writeAll(archived(name).string() + ".response.json", answer->dump(2));
        }
        number_ = numbers[1];
        e2e::writeAll(errored("X.INP"), receiptOf("X"));
        e2e::writeAll(errored("X.INP").string() + ".error.txt",
                      "Timestamp: 2026-12-15T10:00:00+01:00\nFile: X.INP\nReason: API error: no answer\n");
        filings::FilingEntry e;
        e.stamp(std::chrono::system_clock::now());
        e.name = "X.INP";
        e.dir = errored("X.INP").parent_path().string();
        e.outcome = filings::Outcome::Error;
        e.cause = filings::Cause::Unknown;
        e.reason = "API error: no answer";
        e.terminal = "uid:ABCD1234";
        e.lastKnownNumber = numbers[0];
        e.request = nlohmann::ordered_json::parse(body("X"));
        ASSERT_TRUE(filings::appendFiling(filings::journalPath(site_.dir().string()), e).ok());
    }

    std::vector<std::string> repairArgs() const { return {"reconcile", e2e::today(), e2e::today(), "--journal", "--repair"}; }

    // Runs the shipped agent's command to its end: its exit code.
    std::optional<int> command(std::vector<std::string> args) {
        site_.start(args);
        return site_.wait(std::chrono::seconds(60));
    }

    // The filing journal's archived lines of X.INP.
    int archivedLines() const {
        int n = 0;
        (void)filings::forEachFiling(site_.dir().string(), [&](const filings::FilingEntry& e) {
            n += e.outcome == filings::Outcome::Archived && e.name == "X.INP" && e.invoice == number_;
            return true;
        });
        return n;
    }

    std::string number_;
};

TEST_P(CrashWhileRepairing, TheNextStartOrRepairFinishesItAndNothingIsOrphaned) {
    const auto& [row, mode] = GetParam();
    FailpointRunner runner(site_);
    const CrashRun run = runner.crashAt({row.point, mode}, {}, std::chrono::seconds(60), repairArgs());
    ASSERT_TRUE(run.reached) << row.step << ": not reached, exit " << run.exitCode.value_or(-1) << "\n"
                             << fmt::format("{}", fmt::join(run.trace, "\n")) << "\n" << run.err << site_.out();
    EXPECT_EQ(run.trace.back(), row.point.substr(0, row.point.rfind('#')));

    // After a kill the agent's start finishes it, after a power cut the next repair.
    if (mode == CrashMode::Kill) {
        const std::size_t before = log().size();
        site_.start();
        ASSERT_TRUE(e2e::waitUntil([&] { return log().find("Agent is running", before) != std::string::npos; }))
            << site_.err() << log();
        site_.signal(SIGINT);
        ASSERT_EQ(site_.wait(std::chrono::seconds(40)), 0) << site_.err() << log();
    } else {
        EXPECT_EQ(command(repairArgs()), 1) << row.step << "\n" << site_.out();
    }
    // Whatever was done so far: the answer is never in the archive without its receipt.
    if (fs::exists(archived("X.INP").string() + ".response.json")) {
        EXPECT_TRUE(fs::exists(archived("X.INP"))) << row.step << "\n" << log() << site_.out();
    }
    EXPECT_FALSE(fs::exists(site_.path(std::string(filings::kPendingRepairName)))) << row.step << "\n" << log();

    // A repair that had not begun is made now; after that the receipt is archived once.
    (void)command(repairArgs());
    const std::string day = "archive/" + e2e::today() + "/";
    std::vector<std::string> archive;
    for (const char* name : {"R1.INP", "R3.INP"})
        for (const char* suffix : {"", ".response.json"}) archive.push_back(day + name + suffix);
    for (const char* suffix : {"", ".receipt.txt", ".response.json"}) archive.push_back(day + "X.INP" + suffix);
    std::sort(archive.begin(), archive.end());
    EXPECT_EQ(filesUnder("archive"), archive) << row.step << "\n" << site_.out();
    std::vector<std::string> error;
    for (const auto& f : filesUnder("error"))
        if (!f.ends_with(".kvxrequeue.lock")) error.push_back(f);
    EXPECT_EQ(error, std::vector<std::string>{"error/" + e2e::today() + "/X.INP.repaired.txt"}) << row.step;
    EXPECT_EQ(e2e::readAll(archived("X.INP")), receiptOf("X"));
    const auto answer = nlohmann::json::parse(e2e::readAll(archived("X.INP").string() + ".response.json"), nullptr, false);
    ASSERT_TRUE(answer.is_object()) << row.step;
    EXPECT_EQ(answer.value("invoiceNumber", std::string()), number_) << row.step;
    EXPECT_EQ(archivedLines(), 1) << row.step;
    EXPECT_EQ(command({"reconcile", e2e::today(), e2e::today(), "--journal"}), 0) << row.step << "\n" << site_.out();
    EXPECT_EQ(sim_->invoices().size(), 3u);
}

// Every row of the repair's table is reached, in the order of the table.
TEST_F(CrashWhileRepairing, TraceListsTheCrashCasesOfARepair) {
    FailpointRunner runner(site_);
    const CrashRun run = runner.traceUntil({}, std::chrono::seconds(60), repairArgs());
    ASSERT_EQ(run.exitCode, 1) << run.err << site_.out();
    EXPECT_TRUE(fs::exists(archived("X.INP"))) << site_.out();
    const std::vector<std::string> cases = crashPoints(run.trace);
    std::vector<std::string> rows;
    for (const auto& r : kRepairPoints) rows.push_back(r.point);
    // The repair's cases, up to the report (whose files are no step of the receipt).
    const std::vector<std::string> repair(cases.begin(), cases.begin() + std::min(cases.size(), rows.size()));
    EXPECT_EQ(repair, rows) << fmt::format("the repair's crash cases:\n  {}", fmt::join(cases, "\n  "));
}

INSTANTIATE_TEST_SUITE_P(Points, CrashWhileRepairing,
                         ::testing::Combine(::testing::ValuesIn(kRepairPoints),
                                            ::testing::Values(CrashMode::Kill, CrashMode::PowerLoss)),
                         [](const auto& info) {
                             return std::get<0>(info.param).name +
                                    (std::get<1>(info.param) == CrashMode::Kill ? "Killed" : "PowerLoss");
                         });

}  // namespace
}  // namespace kvx::torture
