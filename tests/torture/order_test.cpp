// Arrival order across a kill, a stop and a restart: receipts that were claimed and not yet
// sent go back through the inbox and are taken again in the order they arrived (never by
// name), ahead of what was never claimed, which keeps its listing order; receipts kept with
// their submission record are settled in arrival order, whatever wall-clock times their
// records carry; and the time since when receipts wait for the terminal is not reset by a
// restart while the terminal is still away.
#include <gtest/gtest.h>

#include "common/textfmt.h"
#include "fault_site.h"
#include "platform/clock.h"

namespace kvx::e2e {
namespace {

namespace fs = std::filesystem;
using termsim::Fault;

/// How a run ends: killed, or stopped by the operator.
enum class RunEnd { Kill, Stop };

class Order : public FaultSite {
protected:
    static std::string receiptOf(const std::string& item) { return "S;" + item + ";1.20;2;;;2;;3870000000017\nT;0\n"; }
    /// Each receipt's item is its name without the extension.
    static std::string itemOf(const std::string& name) { return name.substr(0, name.find('.')); }

    /// The terminal answers its status with 503 until cleared: not ready.
    void terminalAway() {
        Fault away;
        away.endpoint = "/api/status";
        away.status = 503;
        away.body = "starting up";
        away.contentType = "text/plain";
        sim_->addFault(away);
    }

    /// Hands a finished receipt over the way a front end does (written beside the inbox,
    /// renamed in) and waits until the agent has taken it, so that the next one arrives after it.
    void arrive(const std::string& name) {
        const std::string taken = "Processing file: " + name;
        const int before = countLines(taken);
        const auto staged = site_.path(name + ".part");
        writeAll(staged, receiptOf(itemOf(name)));
        fs::rename(staged, site_.path("inbox/" + name));
        ASSERT_TRUE(waitLine(taken, before + 1)) << logTail();
    }

    void end(RunEnd how) {
        if (how == RunEnd::Stop) return stopAgent();
        site_.signal(SIGKILL);
        ASSERT_TRUE(site_.wait(std::chrono::seconds(10)).has_value());
    }

    bool allInProcessing(const std::vector<std::string>& names) const {
        for (const auto& n : names)
            if (!fs::exists(site_.path("processing/" + n))) return false;
        return true;
    }

    /// The items of the invoices the terminal signed, in the order it signed them.
    std::vector<std::string> signedItems() const {
        std::vector<std::string> out;
        for (const auto& inv : sim_->invoices()) out.push_back(inv.request.at("items").at(0).at("name"));
        return out;
    }

    nlohmann::json backlog() const { return nlohmann::json::parse(site_.file("backlog.json"), nullptr, false); }
    /// backlog.json's waiting_for_terminal_since once it names a time.
    std::string waitingSince() const {
        const auto b = backlog();
        return b.is_object() && b["waiting_for_terminal_since"].is_string()
                   ? b["waiting_for_terminal_since"].get<std::string>()
                   : std::string();
    }
};

class OrderAfter : public Order, public ::testing::WithParamInterface<RunEnd> {};

// R8, R9 and R10 arrive in this order while the terminal is away: claimed, none sent. The
// run ends, the next one (terminal still away) takes them again and ends the same way, and
// two receipts that were never claimed arrive meanwhile. With the terminal back they are
// signed R8, R9, R10 and then the two others in their listing order, never by name
// (R10 before R8).
TEST_P(OrderAfter, ClaimedReceiptsThatWentBackToTheInboxGoInTheirArrivalOrder) {
    const RunEnd how = GetParam();
    const std::vector<std::string> claimed{"R8.INP", "R9.INP", "R10.INP"};
    startTerminal();
    const std::string cfg = config("", "WaitForTerminal=yes\nMaxConcurrent=1\n");
    terminalAway();
    startAgent(cfg);
    for (const auto& n : claimed) arrive(n);
    ASSERT_TRUE(waitUntil([&] { return allInProcessing(claimed); })) << logTail();
    ASSERT_TRUE(waitLine("POS terminal is not ready, * receipts wait for it in their order*")) << logTail();
    end(how);
    ASSERT_FALSE(HasFatalFailure());

    // A second trip: back to the inbox at the start, claimed again, left again.
    startAgent(cfg);
    ASSERT_TRUE(waitLine("POS terminal is not ready, * receipts wait for it in their order*", 2)) << logTail();
    ASSERT_TRUE(waitUntil([&] { return allInProcessing(claimed); })) << logTail();
    end(how);
    ASSERT_FALSE(HasFatalFailure());

    drop("Z1.INP", receiptOf("Z1"));
    drop("A1.INP", receiptOf("A1"));
    sim_->clearFaults();
    startAgent(cfg);
    for (const char* n : {"R8.INP", "R9.INP", "R10.INP", "A1.INP", "Z1.INP"}) ASSERT_TRUE(waitFiled(n)) << logTail();
    stopAgent();
    EXPECT_EQ(signedItems(), (std::vector<std::string>{"R8", "R9", "R10", "A1", "Z1"})) << logTail();
    expectFiled({{"R8.INP", {"archive"}}, {"R9.INP", {"archive"}}, {"R10.INP", {"archive"}},
                 {"A1.INP", {"archive"}}, {"Z1.INP", {"archive"}}});
}

INSTANTIATE_TEST_SUITE_P(Runs, OrderAfter, ::testing::Values(RunEnd::Kill, RunEnd::Stop),
                         [](const auto& info) { return info.param == RunEnd::Kill ? "Kill" : "Stop"; });

// Three receipts sent at once and cut off (the connection dropped before the terminal took
// them), the agent killed while it waits to settle them. Their records carry wall-clock send
// times that disagree with their arrival, as a clock set back between the sends would have
// written them. Settled after the restart with one slot, they are found unsigned and sent
// again in their arrival order.
TEST_F(Order, KeptReceiptsAreSettledInTheirArrivalOrderWhateverTheirRecordedSendTimes) {
    const std::vector<std::string> kept{"R8.INP", "R9.INP", "R10.INP"};
    startTerminal();
    startAgent(config("", "MaxConcurrent=3\n"));
    // The first receipt tells the agent where the terminal's journal stands.
    drop("A0.INP", receiptOf("A0"));
    ASSERT_TRUE(waitFiled("A0.INP")) << logTail();
    Fault cut = dropOnce("/api/invoices");
    cut.count = 3;
    sim_->addFault(cut);
    for (const auto& n : kept) arrive(n);
    ASSERT_TRUE(waitLine("No answer for *", 3)) << logTail();
    end(RunEnd::Kill);
    ASSERT_FALSE(HasFatalFailure());
    sim_->clearFaults();

    // R8 an hour back, R9 two, R10 three: by their records R10 went first.
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const auto path = site_.path("processing/" + kept[i] + ".submission.json");
        auto record = nlohmann::json::parse(readAll(path), nullptr, false);
        ASSERT_TRUE(record.is_object()) << kept[i];
        const std::int64_t at = record.at("sentAtMs").get<std::int64_t>() - static_cast<std::int64_t>(i + 1) * 3600000;
        record["sentAtMs"] = at;
        record["sentAt"] = rfc3339(platform::toLocal(TimePoint(std::chrono::milliseconds(at))), false);
        writeAll(path, record.dump(2));
    }

    startAgent(config("", "MaxConcurrent=1\n"));
    for (const auto& n : kept) ASSERT_TRUE(waitFiled(n, std::chrono::seconds(60))) << logTail();
    stopAgent();
    EXPECT_EQ(signedItems(), (std::vector<std::string>{"A0", "R8", "R9", "R10"})) << logTail();
    expectFiled({{"A0.INP", {"archive"}}, {"R8.INP", {"archive"}}, {"R9.INP", {"archive"}}, {"R10.INP", {"archive"}}});
}

// waiting_for_terminal_since names when the terminal went away: a restart (here a kill, then
// a stop) while it is still away keeps that time; once it is back the field is null.
TEST_F(Order, TheTimeSinceWhenReceiptsWaitForTheTerminalSurvivesARestart) {
    startTerminal();
    const std::string cfg = config("", "WaitForTerminal=yes\n");
    terminalAway();
    startAgent(cfg);
    drop("W1.INP", receiptOf("W1"));
    ASSERT_TRUE(waitUntil([&] { return !waitingSince().empty(); })) << site_.file("backlog.json") << logTail();
    const std::string since = waitingSince();
    end(RunEnd::Kill);
    ASSERT_FALSE(HasFatalFailure());

    for (int run = 2; run <= 3; ++run) {
        startAgent(cfg);
        ASSERT_TRUE(waitLine("POS terminal is not ready, * receipts wait for it in their order*", run)) << logTail();
        // backlog.json is written again within seconds of the outage's start.
        ASSERT_TRUE(waitUntil([&] { return !waitingSince().empty(); })) << site_.file("backlog.json");
        EXPECT_EQ(waitingSince(), since) << "run " << run << "\n" << site_.file("backlog.json");
        if (run == 2) end(RunEnd::Stop);
        ASSERT_FALSE(HasFatalFailure());
    }

    sim_->clearFaults();
    ASSERT_TRUE(waitFiled("W1.INP", std::chrono::seconds(90))) << logTail();
    ASSERT_TRUE(waitUntil([&] {
        const auto b = backlog();
        return b.is_object() && b["waiting_for_terminal_since"].is_null();
    })) << site_.file("backlog.json");
    stopAgent();
}

}  // namespace
}  // namespace kvx::e2e
