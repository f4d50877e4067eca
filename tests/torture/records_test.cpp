// The commands over the filed receipts against the built agent and the stand-in terminal:
// receipts failed while the terminal was down are requeued and archived in order once it is
// up; a site that went through kills reconciles clean; a signed receipt forced into the
// error directory is found and repaired.
// The agent writes the filing journal's lines itself; the repair's receipt, as an older
// version might have left it, gets a line fabricated from what the terminal signed.
#include <cstdlib>

#include "intake/filing_journal.h"
#include "intake/ledger.h"
#include "torture/fault_site.h"

namespace kvx::e2e {
namespace {

std::string receipt(int n) { return fmt::format("S;Hljeb {};1.20;2;;;2;;3870000000017\nT;0\n", n); }

class RecordsSite : public FaultSite {
protected:
    // Runs a command of the agent beside whatever runs in the site; its exit code, and its
    // output in `commandOut_`.
    int command(const std::string& args) {
        const fs::path out = site_.path("command.txt");
        const int status =
            std::system(fmt::format("cd '{}' && ./kvxagent {} > '{}' 2>&1", site_.dir().string(), args, out.string())
                            .c_str());
        commandOut_ = readAll(out);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The journal line the agent will write for a receipt it filed as failed today.
    void journalError(const std::string& name, filings::Cause cause, bool certainlyUnsigned, std::int64_t atMs,
                      const std::optional<json::Value>& request = std::nullopt, const std::string& lastKnown = "") {
        filings::FilingEntry e;
        e.lastKnownNumber = lastKnown;
        e.stamp(TimePoint(std::chrono::milliseconds(atMs)));
        e.name = name;
        e.dir = site_.path("error/" + today()).string();
        e.outcome = filings::Outcome::Error;
        e.cause = cause;
        e.certainlyUnsigned = certainlyUnsigned;
        e.reason = reason(name);
        e.request = request;
        ASSERT_TRUE(filings::appendFiling(filings::journalPath(site_.dir().string()), e).ok());
    }

    std::string counterOf(const std::string& name) const {
        auto r = nlohmann::json::parse(readAll(archived(name).string() + ".response.json"), nullptr, false);
        return r.is_object() ? r.value("invoiceNumber", std::string()) : std::string();
    }

    std::string commandOut_;
};

TEST_F(RecordsSite, ReceiptsFailedWhileTheTerminalWasDownAreRequeuedInOrder) {
    RefusingPort down;
    base_ = down.url();
    startAgent(config());
    // Filed before the journal existed: left for the operator.
    drop("OLD.INP", receipt(9));
    ASSERT_TRUE(waitFiled("OLD.INP")) << logTail();
    ASSERT_TRUE(waitUntil([&] { return fs::exists(site_.path("filings.jsonl")); }));
    fs::remove(site_.path("filings.jsonl"));
    // Dropped in one order, filed in the other: the requeue goes by the order of the filings.
    const std::vector<std::string> names{"D0003.INP", "D0001.INP", "D0002.INP"};
    for (const auto& name : names) {
        drop(name, receipt(name[4] - '0'));
        ASSERT_TRUE(waitFiled(name)) << logTail();
        ASSERT_NE(reason(name).find("POS terminal not ready"), std::string::npos);
    }

    down.release();
    termsim::Options opt;
    opt.port = down.port();
    startTerminal(opt);
    EXPECT_EQ(command("requeue --dry-run"), 1) << commandOut_;
    EXPECT_TRUE(fs::exists(errored("D0001.INP")));

    EXPECT_EQ(command("requeue"), 1) << commandOut_;
    EXPECT_NE(commandOut_.find("left   " + today() + "/OLD.INP: filed before the filing journal existed"),
              std::string::npos)
        << commandOut_;
    for (const auto& name : names) {
        ASSERT_TRUE(waitUntil([&] { return fs::exists(archived(name)); })) << name << "\n" << logTail();
        EXPECT_TRUE(fs::exists(errored(name).string() + ".requeued.txt")) << name;
    }
    stopAgent();
    // The running agent took them in the order moved: the terminal's counters follow it.
    const std::string a = counterOf("D0003.INP"), b = counterOf("D0001.INP"), c = counterOf("D0002.INP");
    const auto counter = [](const std::string& n) { return ledger::splitCounter(n).value().counter; };
    EXPECT_LT(counter(a), counter(b));
    EXPECT_LT(counter(b), counter(c));
    expectSigned(3);
    // A second requeue finds nothing more to move.
    EXPECT_EQ(command("requeue"), 1) << commandOut_;
    EXPECT_NE(commandOut_.find("Moved 0, 1 left"), std::string::npos) << commandOut_;
}

TEST_F(RecordsSite, AKilledRunReconcilesCleanAndAForcedFailureIsRepaired) {
    startTerminal();
    startAgent(config());
    drop("K0001.INP", receipt(1));
    ASSERT_TRUE(waitFiled("K0001.INP")) << logTail();
    for (int i = 2; i <= 8; ++i) drop(fmt::format("K{:04}.INP", i), receipt(i));
    ASSERT_TRUE(waitFiled("K0003.INP")) << logTail();
    site_.signal(SIGKILL);
    (void)site_.wait();
    startAgent(config());
    // A kill can land after a receipt's move and before its log line: the folders tell.
    Inventory all;
    for (int i = 1; i <= 8; ++i) all[fmt::format("K{:04}.INP", i)] = {"archive"};
    ASSERT_TRUE(waitUntil([&] { return inventory() == all; }, std::chrono::seconds(60))) << logTail();
    stopAgent();
    expectFiled(all);
    // Each line names the number the agent knew when it sent the receipt: below the
    // receipt's own invoice, known for every receipt after the first.
    int lines = 0;
    ASSERT_TRUE(filings::forEachFiling(site_.dir().string(), [&](const filings::FilingEntry& e) {
        ++lines;
        const auto own = ledger::splitCounter(e.invoice);
        const auto known = ledger::splitCounter(e.lastKnownNumber);
        EXPECT_TRUE(own) << e.name;
        if (e.name != "K0001.INP" && own) {
            EXPECT_TRUE(known && known->prefix == own->prefix && known->counter < own->counter)
                << e.name << " " << e.invoice << " after " << e.lastKnownNumber;
        }
        return true;
    }).ok());
    // A kill between a receipt's move and its line loses the line (the receipt is filed).
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, 8);
    const std::string range = today() + " " + today();
    EXPECT_EQ(command("reconcile " + range + " --journal"), 0) << commandOut_;
    const std::string report = site_.path("reconcile-" + today() + "-" + today() + ".json").string();
    auto doc = nlohmann::json::parse(readAll(report), nullptr, false);
    ASSERT_TRUE(doc.is_object()) << commandOut_;
    EXPECT_EQ(doc["archived"], 8);
    EXPECT_EQ(doc["findings"].size(), 0u) << doc.dump(2);

    // K0005.INP as an older version might have left it: signed, but filed as failed.
    const std::string number = counterOf("K0005.INP");
    json::Value request;
    for (const auto& inv : sim_->invoices())
        if (inv.invoiceNumber == number) request = json::parse(inv.requestBody).value();
    ASSERT_FALSE(request.is_null());
    fs::create_directories(errored("K0005.INP").parent_path());
    fs::rename(archived("K0005.INP"), errored("K0005.INP"));
    for (const char* side : {".response.json", ".receipt.txt"}) fs::remove(archived("K0005.INP").string() + side);
    writeAll(errored("K0005.INP").string() + ".error.txt",
             "Timestamp: 2026-12-15T10:00:00+01:00\nFile: K0005.INP\nReason: Non-retryable error: request failed\n");
    // The line as the agent writes it, with the number it knew when it sent the receipt.
    const auto parts = ledger::splitCounter(number).value();
    journalError("K0005.INP", filings::Cause::Unknown, false, 1797336000000, request,
                 parts.prefix + std::to_string(parts.counter - 1));

    EXPECT_EQ(command("reconcile " + range), 1) << commandOut_;  // a gap, not looked up
    EXPECT_EQ(command("reconcile " + range + " --repair"), 2) << commandOut_;
    EXPECT_EQ(command("reconcile " + range + " --journal --repair"), 1) << commandOut_;
    EXPECT_NE(commandOut_.find("repaired: " + number), std::string::npos) << commandOut_;
    ASSERT_TRUE(fs::exists(archived("K0005.INP")));
    EXPECT_EQ(counterOf("K0005.INP"), number);
    EXPECT_FALSE(fs::exists(errored("K0005.INP")));
    EXPECT_EQ(command("reconcile " + range + " --journal --repair"), 0) << commandOut_;
    expectSigned(8);
    expectFiled({{"K0001.INP", {"archive"}}, {"K0002.INP", {"archive"}}, {"K0003.INP", {"archive"}},
                 {"K0004.INP", {"archive"}}, {"K0005.INP", {"archive"}}, {"K0006.INP", {"archive"}},
                 {"K0007.INP", {"archive"}}, {"K0008.INP", {"archive"}}});
}

}  // namespace
}  // namespace kvx::e2e
