// A terminal that is away while receipts arrive: with WaitForTerminal the receipts wait in
// their order and are archived once it is back, none in the error folder; without it they go
// to the error folder as before and `kvxagent requeue` brings them back in their order. The
// shop sees what waits in backlog.json, and the watchdog warns about receipts that wait too
// long and volumes short of space.
#include <gtest/gtest.h>

#include <thread>

#include "fault_site.h"

namespace kvx::e2e {
namespace {

namespace fs = std::filesystem;
using termsim::Fault;

class Outage : public FaultSite {
protected:
    static std::string receiptOf(const std::string& item) { return "S;" + item + ";1.20;2;;;2;;3870000000017\nT;0\n"; }
    static std::string item(int i) { return fmt::format("Item{:04}", i); }
    static std::string name(int i) { return fmt::format("O{:04}.INP", i); }

    /// The terminal answers its status with 503 until cleared: not ready.
    void terminalAway() {
        Fault away;
        away.endpoint = "/api/status";
        away.status = 503;
        away.body = "starting up";
        away.contentType = "text/plain";
        sim_->addFault(away);
    }

    /// The items of the invoices the terminal signed, in the order it signed them.
    std::vector<std::string> signedItems() const {
        std::vector<std::string> out;
        for (const auto& inv : sim_->invoices()) out.push_back(inv.request.at("items").at(0).at("name"));
        return out;
    }

    /// Drops receipts first..last one after another, each written whole beside the inbox and
    /// renamed in, as a front end hands over a finished receipt: they arrive in this order.
    /// (A file written in place may be claimed while still empty and so become ready after
    /// the next one, which then rightly goes first.)
    void dropAll(int first, int last) {
        for (int i = first; i <= last; ++i) {
            const auto staged = site_.path(name(i) + ".part");
            writeAll(staged, receiptOf(item(i)));
            fs::rename(staged, site_.path("inbox/" + name(i)));
        }
    }

    nlohmann::json backlog() const {
        return nlohmann::json::parse(site_.file("backlog.json"), nullptr, false);
    }

    std::size_t filedIn(const char* root) const {
        std::size_t n = 0;
        for (const auto& [name, places] : inventory())
            for (const auto& p : places) n += p == root;
        return n;
    }
};

TEST_F(Outage, ReceiptsWaitForTheTerminalInTheirOrderAndNoneGoesToTheErrorFolder) {
    startTerminal();
    startAgent(config("", "WaitForTerminal=yes\n"));
    drop("A0000.INP", receiptOf("Before"));
    ASSERT_TRUE(waitFiled("A0000.INP")) << logTail();

    terminalAway();
    constexpr int kReceipts = 50;
    dropAll(1, kReceipts);
    ASSERT_TRUE(waitLine("POS terminal is not ready, * receipts wait for it in their order: POS terminal not ready*"))
        << logTail();
    // While it waits: backlog.json shows what waits and since when.
    ASSERT_TRUE(waitUntil([&] {
        const auto b = backlog();
        return b.is_object() && b.value("receipts_waiting", 0) == kReceipts && b["oldest_arrival"].is_string() &&
               b["waiting_for_terminal_since"].is_string();
    })) << site_.file("backlog.json") << logTail();
    EXPECT_TRUE(names(site_.path("error")).empty());

    sim_->clearFaults();
    for (int i = 1; i <= kReceipts; ++i) ASSERT_TRUE(waitFiled(name(i), std::chrono::seconds(120))) << logTail();
    expectLine("POS terminal is ready again after *: the receipts that waited go on in their order");
    EXPECT_EQ(countLines("POS terminal is not ready, * receipts wait for it in their order*"), 1);
    std::vector<std::string> expected{"Before"};
    for (int i = 1; i <= kReceipts; ++i) expected.push_back(item(i));
    EXPECT_EQ(signedItems(), expected);
    ASSERT_TRUE(waitUntil([&] {
        const auto b = backlog();
        return b.is_object() && b.value("receipts_waiting", -1) == 0 && b["waiting_for_terminal_since"].is_null();
    })) << site_.file("backlog.json");
    stopAgent();
    EXPECT_EQ(filedIn("error"), 0u);
    EXPECT_EQ(filedIn("archive"), kReceipts + 1u);
    // Each filing has its line in the filing journal, in the order of the filings.
    std::vector<std::string> journaled;
    std::istringstream journal(site_.file("filings.jsonl"));
    for (std::string line; std::getline(journal, line);) {
        const auto j = nlohmann::json::parse(line);
        EXPECT_EQ(j.value("outcome", ""), "archived") << line;
        journaled.push_back(j.value("name", ""));
    }
    ASSERT_EQ(journaled.size(), kReceipts + 1u);
    for (int i = 1; i <= kReceipts; ++i) EXPECT_EQ(journaled[static_cast<std::size_t>(i)], name(i));
}

TEST_F(Outage, AStopDuringTheWaitLeavesEveryReceiptForTheNextStart) {
    startTerminal();
    startAgent(config("", "WaitForTerminal=yes\n"));
    terminalAway();
    dropAll(1, 5);
    ASSERT_TRUE(waitLine("POS terminal is not ready, * receipts wait for it in their order*")) << logTail();
    const auto before = std::chrono::steady_clock::now();
    stopAgent();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(15));
    EXPECT_EQ(filedIn("archive") + filedIn("error"), 0u);
    EXPECT_EQ(inventory().size(), 5u);
    EXPECT_TRUE(sim_->invoices().empty());

    sim_->clearFaults();
    startAgent(config("", "WaitForTerminal=yes\n"));
    for (int i = 1; i <= 5; ++i) ASSERT_TRUE(waitFiled(name(i))) << logTail();
    stopAgent();
    EXPECT_EQ(signedItems(), (std::vector<std::string>{item(1), item(2), item(3), item(4), item(5)}));
    EXPECT_EQ(filedIn("archive"), 5u);
}

// Without WaitForTerminal, as before: the receipts of the outage go to the error folder. The
// operator's requeue then brings them back, in their order, and each is signed once; what
// cannot succeed later, or whose outcome is unknown, stays and is listed.
TEST_F(Outage, WithoutWaitingRequeueBringsTheOutagesReceiptsBackInTheirOrder) {
    startTerminal();
    startAgent(config());
    drop("A0000.INP", receiptOf("Before"));
    ASSERT_TRUE(waitFiled("A0000.INP")) << logTail();
    terminalAway();
    dropAll(1, 6);
    for (int i = 1; i <= 6; ++i) ASSERT_TRUE(waitFiled(name(i))) << logTail();
    for (int i = 1; i <= 6; ++i) EXPECT_TRUE(fs::exists(errored(name(i))));
    sim_->clearFaults();
    // A refusal that would come again, filed meanwhile.
    sim_->addFault(answerOnce("/api/invoices", 400, R"({"message":"Invalid","statusCode":2000})"));
    drop("R0007.INP", receiptOf("Refused"));
    ASSERT_TRUE(waitFiled("R0007.INP")) << logTail();

    // A dry run moves nothing.
    Site tool;  // the command runs beside the agent, from its own copy with the same config.ini
    tool.writeConfig(site_.file("config.ini"));
    writeAll(tool.path("filings.jsonl"), site_.file("filings.jsonl"));
    const auto inboxBefore = names(site_.path("inbox"));
    EXPECT_EQ(tool.run({"requeue", "--dry-run"}), 1) << tool.out() << tool.err();
    EXPECT_EQ(names(site_.path("inbox")), inboxBefore);
    EXPECT_TRUE(fs::exists(errored(name(1))));

    // Two requeues at once: each file moves once.
    Site other;
    other.writeConfig(site_.file("config.ini"));
    writeAll(other.path("filings.jsonl"), site_.file("filings.jsonl"));
    tool.start({"requeue"});
    other.start({"requeue"});
    const auto first = tool.wait(std::chrono::seconds(60)), second = other.wait(std::chrono::seconds(60));
    ASSERT_TRUE(first && second);
    // One of them took the lock and moved the files, leaving the refusal (exit 1); the other
    // found the lock held (exit 2), or came after and found nothing but the refusal (exit 1).
    EXPECT_TRUE((*first == 1 && (*second == 2 || *second == 1)) || (*second == 1 && (*first == 2 || *first == 1)))
        << *first << " " << *second << "\n" << tool.out() << other.out();
    for (int i = 1; i <= 6; ++i) ASSERT_TRUE(waitFiled(name(i))) << logTail();
    ASSERT_TRUE(waitUntil([&] { return filedIn("archive") == 7; })) << logTail();
    stopAgent();

    std::vector<std::string> expected{"Before"};
    for (int i = 1; i <= 6; ++i) expected.push_back(item(i));
    auto signedNow = signedItems();
    signedNow.erase(std::remove(signedNow.begin(), signedNow.end(), "Refused"), signedNow.end());
    EXPECT_EQ(signedNow, expected);
    for (int i = 1; i <= 6; ++i) {
        EXPECT_TRUE(fs::exists(archived(name(i)))) << name(i);
        EXPECT_TRUE(fs::exists(errored(name(i)).string() + ".requeued.txt")) << name(i);
    }
    EXPECT_TRUE(fs::exists(errored("R0007.INP")));
    EXPECT_NE((tool.out() + other.out()).find("R0007.INP"), std::string::npos) << tool.out() << other.out();
}

// The watchdog: a receipt that waits past the threshold raises the warning once and its
// clearing once; a volume below the free-space threshold raises its warning.
TEST_F(Outage, TheWatchdogWarnsOnceAndClearsOnce) {
    startTerminal();
    // The threshold above any free space: the warning comes at the start.
    startAgent(config("", "WaitForTerminal=yes\nWaitWarningSeconds=2\nMinFreeSpaceMB=16777216\n"));
    ASSERT_TRUE(waitLine("WARNING: Free space for the archive (*) is * bytes, below * bytes")) << logTail();
    ASSERT_TRUE(waitLine("WARNING: Free space for the processing directory (*) is * bytes, below * bytes"))
        << logTail();

    terminalAway();
    drop("W0001.INP", receiptOf("Waits"));
    ASSERT_TRUE(waitLine("WARNING: 1 receipts wait to be filed, the oldest since *; 0 outcomes are unknown and wait "
                         "for the operator",
                         1, std::chrono::seconds(60)))
        << logTail();
    sim_->clearFaults();
    ASSERT_TRUE(waitFiled("W0001.INP")) << logTail();
    ASSERT_TRUE(waitLine("No receipt waits longer than 2 seconds any more, and no outcome is unknown", 1,
                         std::chrono::seconds(60)))
        << logTail();
    stopAgent();
    EXPECT_EQ(countLines("WARNING: * receipts wait to be filed*"), 1);
    EXPECT_EQ(countLines("No receipt waits longer than*"), 1);
    EXPECT_EQ(countLines("WARNING: Free space for the archive*"), 1);
}

}  // namespace
}  // namespace kvx::e2e
