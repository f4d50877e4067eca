// "Not signed" is a verdict the agent must be able to stand behind: a receipt whose outcome
// was unknown is taken for unsigned only from the journal of the terminal it went to, read
// when that terminal can no longer sign it, and only when the journal's answer is not
// ambiguous. Each test runs the built agent against the stand-in terminal in a situation
// where the journal would mislead a less careful search: a terminal that signs late, a
// restart or a stop while it still works, an answer that could not be saved, another
// terminal at the endpoint, a new security element, a restarted counter, a 500 after
// signing, identical invoices, and another till on the same terminal.
#include <gtest/gtest.h>

#include <httplib.h>

#include "fault_site.h"
#include "platform/fs.h"

namespace kvx::e2e {
namespace {

namespace fs = std::filesystem;
using termsim::Fault;

class Verdict : public FaultSite {
protected:
    /// [API] lines: the request's time limit and the margin after it.
    static std::string timing(int timeout, int margin) {
        return fmt::format("Timeout={}\nLateSigningMargin={}\n", timeout, margin);
    }

    /// Submissions of invoices that reached the terminal so far.
    int posts() const {
        int n = 0;
        for (const auto& r : sim_->requests()) n += r.method == "POST" && r.target == "/api/invoices";
        return n;
    }
    /// Waits until the terminal has received `n` submissions.
    void awaitPosts(int n) { ASSERT_TRUE(waitUntil([&] { return posts() >= n; })) << logTail(); }

    /// Invoices the terminal signed whose request holds the text.
    std::size_t signedWith(const std::string& text) const {
        std::size_t n = 0;
        for (const auto& inv : sim_->invoices()) n += inv.requestBody.find(text) != std::string::npos;
        return n;
    }

    /// A receipt whose single item carries the name, so that its invoices can be told apart.
    static std::string receiptOf(const std::string& item) { return "S;" + item + ";1.20;2;;;2;;3870000000017\nT;0\n"; }

    /// The first receipt of a run: from then on the agent knows where the journal stands.
    void signFirst() {
        drop("A0000.INP", receiptOf("First"));
        ASSERT_TRUE(waitFiled("A0000.INP")) << logTail();
    }

    bool inProcessing(const std::string& name) const { return fs::exists(site_.path("processing/" + name)); }
};

// The terminal signs after Timeout and after the old second look: the file keeps its slot
// until the terminal can no longer sign, and is then archived with the journal's answer.
TEST_F(Verdict, ATerminalThatSignsLateIsWaitedFor) {
    startTerminal();
    startAgent(config(timing(1, 6)));
    signFirst();
    sim_->addFault(delayOnce("/api/invoices", 5000));  // signed 5 s after it arrived
    drop("F0001.INP", receiptOf("Late"));
    ASSERT_TRUE(waitFiled("F0001.INP", std::chrono::seconds(40))) << logTail();
    expectArchivedWhole("F0001.INP");
    expectLine("Found F0001.INP in the terminal's journal: invoice *");
    expectNoLine("F0001.INP is not in the terminal's journal*");
    stopAgent();
    EXPECT_EQ(signedWith("Late"), 1u) << logTail();
}

// A kill while the terminal still works on the request, and an immediate restart: the
// restarted agent waits for the terminal's time to be up instead of sending again.
TEST_F(Verdict, ARestartWhileTheTerminalStillWorksNeverSendsAgain) {
    startTerminal();
    startAgent(config(timing(10, 2)));
    signFirst();
    const int before = posts();
    sim_->addFault(delayOnce("/api/invoices", 8000));
    drop("F0001.INP", receiptOf("Working"));
    awaitPosts(before + 1);
    site_.signal(SIGKILL);
    ASSERT_TRUE(site_.wait(std::chrono::seconds(10)).has_value());
    startAgent(config(timing(10, 2)));
    ASSERT_TRUE(waitFiled("F0001.INP", std::chrono::seconds(60))) << logTail();
    expectArchivedWhole("F0001.INP");
    stopAgent();
    EXPECT_EQ(signedWith("Working"), 1u) << logTail();
    EXPECT_EQ(posts(), before + 1);
}

// A stop whose 30 s bound runs out while the terminal still works: the same at the next start.
TEST_F(Verdict, AStopPastItsBoundLeavesTheReceiptToBeSettledNotResent) {
    startTerminal();
    startAgent(config(timing(45, 2)));
    signFirst();
    const int before = posts();
    sim_->addFault(delayOnce("/api/invoices", 38000));
    drop("F0001.INP", receiptOf("Stopped"));
    awaitPosts(before + 1);
    site_.signal(SIGINT);
    ASSERT_EQ(site_.wait(std::chrono::seconds(60)), 0) << site_.err();
    expectLine("Timeout waiting for processing to complete");
    ASSERT_TRUE(inProcessing("F0001.INP"));
    startAgent(config(timing(45, 2)));
    ASSERT_TRUE(waitFiled("F0001.INP", std::chrono::seconds(60))) << logTail();
    expectArchivedWhole("F0001.INP");
    stopAgent();
    EXPECT_EQ(signedWith("Stopped"), 1u) << logTail();
    EXPECT_EQ(posts(), before + 1);
}

// The state a kill left with an earlier version between writing a journal invoice's claim
// and saving its answer: the claim names no file. Nothing shows that the invoice is another
// receipt's, so the file waits for the operator instead of being sent again.
TEST_F(Verdict, AClaimWithoutItsAnswerIsNeverTakenForAnotherFiles) {
    startTerminal();
    // Two invoices signed before the agent ever ran: the first is the last known number.
    httplib::Client terminal(base_);
    const httplib::Headers auth{{"Authorization", std::string("Bearer ") + kToken}};
    nlohmann::json body;
    body["invoiceRequest"] = {{"invoiceType", "Normal"},
                              {"transactionType", "Sale"},
                              {"payment", {{{"amount", 2.4}, {"paymentType", "Cash"}}}},
                              {"items", {{{"name", "Claimed"}, {"labels", {"Е"}}, {"unitPrice", 1.2},
                                          {"quantity", 2}, {"totalAmount", 2.4}}}},
                              {"cashier", "Agent"}};
    std::string numbers[2];
    for (auto& number : numbers) {
        auto res = terminal.Post("/api/invoices", auth, body.dump(), "application/json");
        ASSERT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
        number = nlohmann::json::parse(res->body).at("invoiceNumber").get<std::string>();
    }
    writeAll(site_.path("processing/F0001.INP"), receiptOf("Claimed"));
    nlohmann::json record;
    record["terminalId"] = "BU-0001";
    record["lastKnownInvoiceNumber"] = numbers[0];
    record["sentAt"] = "2026-01-01T10:00:00+01:00";
    record["sentAtMs"] = 1767258000000;
    record["request"] = body;
    writeAll(site_.path("processing/F0001.INP.submission.json"), record.dump());
    writeAll(site_.path("invoice-numbers.jsonl"),
             nlohmann::json::array({"BU-0001", numbers[0]}).dump() + "\n" +
                 nlohmann::json::array({"BU-0001", numbers[1]}).dump() + "\n");

    startAgent(config(timing(5, 1)));
    expectLine("Outcome of the submission of F0001.INP unknown, the file waits in the processing directory: *" +
               numbers[1] + "*");
    stopAgent();
    EXPECT_TRUE(inProcessing("F0001.INP"));
    EXPECT_EQ(sim_->invoices().size(), 2u);
}

// The answer cannot be saved and the archive cannot take the file (a full disk hits both):
// the answer is kept in memory and the filing tried again; nothing is looked up or sent
// again, and the log never claims a saved answer that is not there.
TEST_F(Verdict, AnAnswerThatCannotBeSavedIsFiledFromMemoryLater) {
    startTerminal();
    startAgent(config(timing(5, 1)));
    signFirst();
    const int before = posts();
    sim_->addFault(delayOnce("/api/invoices", 1500));
    drop("F0001.INP", receiptOf("Unsaved"));
    awaitPosts(before + 1);
    // While the terminal works: something in the way of the saved answer and of today's
    // archive folder.
    fs::create_directories(site_.path("processing/F0001.INP.answer.json"));
    fs::rename(archived("").parent_path(), site_.path("archive-aside"));
    writeAll(archived("").parent_path(), "a file where the dated folder goes");
    ASSERT_TRUE(waitLine("ERROR: Failed to save the answer for F0001.INP: *")) << logTail();
    ASSERT_TRUE(waitLine("Could not archive F0001.INP, and its answer could not be saved: *")) << logTail();
    expectNoLine("Could not archive F0001.INP: it waits in the processing directory with its saved answer*");
    fs::remove(site_.path("processing/F0001.INP.answer.json"));
    fs::remove(archived("").parent_path());
    fs::rename(site_.path("archive-aside"), archived("").parent_path());
    ASSERT_TRUE(waitFiled("F0001.INP", std::chrono::seconds(30))) << logTail();
    expectArchivedWhole("F0001.INP");
    stopAgent();
    EXPECT_EQ(signedWith("Unsaved"), 1u) << logTail();
    expectNoLine("Checking the terminal's journal for F0001.INP*");
}

// The endpoint is moved to another terminal with the same business unit code while a
// submission is out: the other terminal's journal proves nothing about it.
TEST_F(Verdict, AnotherTerminalAtTheEndpointSettlesNothing) {
    termsim::Options first;
    first.identity.uid = "AAAA1111";
    startTerminal(first);
    auto& signing = *sim_;
    termsim::Options second;
    second.token = kToken;
    second.pin = kPin;
    second.identity.uid = "BBBB2222";
    termsim::TerminalSim other(second);
    std::string err;
    ASSERT_TRUE(other.start(&err)) << err;
    const std::string firstBase = base_;

    startAgent(config(timing(3, 5)));
    signFirst();
    const int before = posts();
    signing.addFault(delayOnce("/api/invoices", 4000));
    drop("F0001.INP", receiptOf("Moved"));
    awaitPosts(before + 1);
    base_ = other.baseUrl();
    site_.writeConfig(config(timing(3, 5)));
    ASSERT_TRUE(waitLine("Configuration reloaded successfully")) << logTail();
    ASSERT_TRUE(waitLine("Outcome of the submission of F0001.INP unknown*AAAA1111*")) << logTail();
    expectNoLine("F0001.INP is not in the terminal's journal*");
    EXPECT_TRUE(inProcessing("F0001.INP"));
    EXPECT_TRUE(other.invoices().empty());

    // Back to the terminal it went to: its journal settles it.
    base_ = firstBase;
    site_.writeConfig(config(timing(3, 5)));
    ASSERT_TRUE(waitFiled("F0001.INP", std::chrono::seconds(30))) << logTail();
    expectArchivedWhole("F0001.INP");
    stopAgent();
    EXPECT_EQ(signedWith("Moved"), 1u) << logTail();
    EXPECT_TRUE(other.invoices().empty());
}

// The security element is replaced while a submission is out, and the new one signs it
// under its own numbering: the old numbering's journal proves nothing.
TEST_F(Verdict, AReplacedSecurityElementSettlesNothing) {
    startTerminal();
    startAgent(config(timing(2, 1)));
    signFirst();
    const int before = posts();
    sim_->addFault(delayOnce("/api/invoices", 3000));
    drop("F0001.INP", receiptOf("NewElement"));
    awaitPosts(before + 1);
    sim_->replaceSecurityElement("NEWUID00");
    ASSERT_TRUE(waitLine("Outcome of the submission of F0001.INP unknown*ABCD1234*NEWUID00*")) << logTail();
    ASSERT_TRUE(waitUntil([&] { return signedWith("NewElement") == 1; })) << logTail();
    stopAgent();
    expectNoLine("F0001.INP is not in the terminal's journal*");
    EXPECT_TRUE(inProcessing("F0001.INP"));
    EXPECT_EQ(signedWith("NewElement"), 1u) << logTail();
    EXPECT_EQ(posts(), before + 1);
}

// The terminal's counter restarts while a submission is out: the numbers searched hold
// other invoices now.
TEST_F(Verdict, ARestartedCounterSettlesNothing) {
    startTerminal();
    startAgent(config(timing(2, 1)));
    signFirst();
    const int before = posts();
    sim_->addFault(delayOnce("/api/invoices", 3000));
    drop("F0001.INP", receiptOf("Restarted"));
    awaitPosts(before + 1);
    sim_->restartCounter();
    ASSERT_TRUE(waitLine("Outcome of the submission of F0001.INP unknown*no longer holds invoice ABCD1234-ABCD1234-1*"))
        << logTail();
    ASSERT_TRUE(waitUntil([&] { return signedWith("Restarted") == 1; })) << logTail();
    stopAgent();
    expectNoLine("F0001.INP is not in the terminal's journal*");
    EXPECT_TRUE(inProcessing("F0001.INP"));
    EXPECT_EQ(signedWith("Restarted"), 1u) << logTail();
    EXPECT_EQ(posts(), before + 1);
}

// Another till signs an identical sale while ours is out, and then ours is signed too: two
// invoices match, and nothing tells which is this receipt.
TEST_F(Verdict, TwoIdenticalInvoicesInTheWindowSettleNothing) {
    startTerminal();
    startAgent(config(timing(2, 3)));
    signFirst();
    const int before = posts();
    sim_->addFault(delayOnce("/api/invoices", 3000));
    drop("F0001.INP", receiptOf("Twin"));
    awaitPosts(before + 1);
    ASSERT_TRUE(sim_->signForeign(sim_->requests().back().body));
    ASSERT_TRUE(waitLine("Outcome of the submission of F0001.INP unknown*2 invoices in the terminal's journal match "
                         "it (ABCD1234-ABCD1234-2, ABCD1234-ABCD1234-3)*"))
        << logTail();
    stopAgent();
    expectNoLine("Archiving F0001.INP*");
    EXPECT_TRUE(inProcessing("F0001.INP"));
    EXPECT_EQ(signedWith("Twin"), 2u) << logTail();
    EXPECT_EQ(posts(), before + 1);
}

// On a terminal that another till uses, that till signs a sale identical to ours while ours
// never reaches the terminal: the match may be theirs, and ours must not be taken for signed.
TEST_F(Verdict, AnotherTillsIdenticalInvoiceIsNeverTakenForOurs) {
    startTerminal();
    startAgent(config(timing(5, 1)));
    signFirst();
    // The other till's own sale: the terminal is shared.
    ASSERT_TRUE(sim_->signForeign(
        R"({"invoiceRequest":{"invoiceType":"Normal","transactionType":"Sale","payment":[{"amount":1,"paymentType":"Cash"}],)"
        R"("items":[{"name":"Theirs","labels":["Е"],"totalAmount":1,"unitPrice":1,"quantity":1}],"cashier":"Other"}})"));
    const int before = posts();
    Fault lost = delayOnce("/api/invoices", 1500);
    lost.drop = true;  // never handled: ours is not signed
    sim_->addFault(lost);
    drop("F0001.INP", receiptOf("Shared"));
    awaitPosts(before + 1);
    ASSERT_TRUE(sim_->signForeign(sim_->requests().back().body));
    ASSERT_TRUE(waitLine("Outcome of the submission of F0001.INP unknown*invoice ABCD1234-ABCD1234-3 in the terminal's "
                         "journal matches it, but other tills sign on this terminal too*"))
        << logTail();
    stopAgent();
    expectNoLine("Archiving F0001.INP*");
    EXPECT_TRUE(inProcessing("F0001.INP"));
    for (const auto& inv : sim_->invoices()) {
        if (inv.requestBody.find("Shared") != std::string::npos) {
            EXPECT_TRUE(inv.foreign);
        }
    }
}

// A 500 that came after the terminal signed: the journal is asked before the retry.
TEST_F(Verdict, AServerErrorAfterSigningIsSettledByTheJournalBeforeARetry) {
    startTerminal();
    startAgent(config(timing(5, 1)));
    signFirst();
    Fault f = answerOnce("/api/invoices", 500, R"({"message":"Internal error","statusCode":500})");
    f.afterHandling = true;
    sim_->addFault(f);
    drop("F0001.INP", receiptOf("Failed"));
    ASSERT_TRUE(waitFiled("F0001.INP")) << logTail();
    expectArchivedWhole("F0001.INP");
    expectLine("Found F0001.INP in the terminal's journal: invoice *");
    expectNoLine("Retry 1/3*");
    stopAgent();
    EXPECT_EQ(signedWith("Failed"), 1u) << logTail();
}


// The terminal's clock is stepped while it holds the request (a time-server correction back,
// or a jump forward), and it signs late: the signed invoice carries a time on the new scale.
// Neither a step during the wait nor one across a restart may make the receipt "not signed".
struct ClockStep {
    const char* name;
    int stepMs;
    bool restart;  // the agent is killed after the send and started again after the step
};

class TerminalClockStep : public Verdict, public ::testing::WithParamInterface<ClockStep> {};

TEST_P(TerminalClockStep, NeverTurnsASignedReceiptIntoNotSigned) {
    const ClockStep& step = GetParam();
    startTerminal();
    startAgent(config(timing(2, 5)));
    signFirst();
    const int before = posts();
    sim_->addFault(delayOnce("/api/invoices", 5000));  // signed 5 s after it arrived
    drop("F0001.INP", receiptOf("Stepped"));
    awaitPosts(before + 1);
    if (step.restart) {
        site_.signal(SIGKILL);
        ASSERT_TRUE(site_.wait(std::chrono::seconds(10)).has_value());
    }
    sim_->setClockOffset(std::chrono::milliseconds(step.stepMs));
    if (step.restart) startAgent(config(timing(2, 5)));
    ASSERT_TRUE(waitFiled("F0001.INP", std::chrono::seconds(40))) << logTail();
    expectArchivedWhole("F0001.INP");
    expectNoLine("F0001.INP is not in the terminal's journal*");
    expectNoLine("Submitting F0001.INP again*");
    stopAgent();
    EXPECT_EQ(signedWith("Stepped"), 1u) << logTail();
    EXPECT_EQ(posts(), before + 1);
}

INSTANTIATE_TEST_SUITE_P(Steps, TerminalClockStep,
                         ::testing::Values(ClockStep{"BackTenSeconds", -10000, false},
                                           ClockStep{"ForwardAnHour", 3600000, false},
                                           ClockStep{"BackTenSecondsAcrossARestart", -10000, true},
                                           ClockStep{"ForwardAnHourAcrossARestart", 3600000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The margin is lowered while a submission is out and the agent restarts: the wait still
// lasts as long as the rule the request was sent under, since the terminal may still sign it.
TEST_F(Verdict, AMarginLoweredAcrossARestartStillWaitsUnderTheRuleOfTheSend) {
    startTerminal();
    startAgent(config(timing(2, 12)));
    signFirst();
    const int before = posts();
    sim_->addFault(delayOnce("/api/invoices", 8000));  // signed 8 s after it arrived
    drop("F0001.INP", receiptOf("Margin"));
    awaitPosts(before + 1);
    site_.signal(SIGKILL);
    ASSERT_TRUE(site_.wait(std::chrono::seconds(10)).has_value());
    startAgent(config(timing(2, 1)));
    ASSERT_TRUE(waitFiled("F0001.INP", std::chrono::seconds(40))) << logTail();
    expectArchivedWhole("F0001.INP");
    expectNoLine("Submitting F0001.INP again*");
    stopAgent();
    EXPECT_EQ(signedWith("Margin"), 1u) << logTail();
    EXPECT_EQ(posts(), before + 1);
}

// The first receipt of an installation meets a 500 that came after the terminal signed it:
// with no number known yet, the journal is searched from its numbering's first invoice,
// never retried blindly.
TEST_F(Verdict, AServerErrorAfterSigningWithNoNumberKnownIsNeverRetriedBlindly) {
    startTerminal();
    startAgent(config(timing(5, 1)));
    Fault f = answerOnce("/api/invoices", 500, R"({"message":"Internal error","statusCode":500})");
    f.afterHandling = true;
    sim_->addFault(f);
    drop("F0001.INP", receiptOf("FirstEver"));
    ASSERT_TRUE(waitFiled("F0001.INP")) << logTail();
    expectArchivedWhole("F0001.INP");
    expectNoLine("Retry 1/3*");
    stopAgent();
    EXPECT_EQ(signedWith("FirstEver"), 1u) << logTail();
}

// A receipt that waits for its window says once when it will be decided, and that the
// receipts behind it wait with it: waiting must not look like hanging.
TEST_F(Verdict, AReceiptWaitingForItsWindowSaysWhenItWillBeDecided) {
    startTerminal();
    startAgent(config(timing(1, 4)));
    signFirst();
    sim_->addFault(delayOnce("/api/invoices", 2500));
    drop("F0001.INP", receiptOf("Waits"));
    ASSERT_TRUE(waitLine("The terminal may still sign F0001.INP: its outcome is decided at * (in *); the receipts "
                         "behind it wait with it"))
        << logTail();
    ASSERT_TRUE(waitFiled("F0001.INP", std::chrono::seconds(30))) << logTail();
    expectArchivedWhole("F0001.INP");
    stopAgent();
    EXPECT_EQ(countLines("The terminal may still sign F0001.INP*"), 1) << logTail();
}

// Ten identical sales through four slots, three of whose answers are lost after signing:
// the journal holds exactly as many unclaimed identical invoices as there are open receipts,
// so each gets an owner and every receipt is archived, each invoice once.
TEST_F(Verdict, IdenticalReceiptsWithLostAnswersEachTakeAnInvoice) {
    startTerminal();
    startAgent(config(timing(2, 2), "MaxConcurrent=4\n"));
    signFirst();
    Fault lost = dropOnce("/api/invoices", true);
    lost.count = 3;
    sim_->addFault(lost);
    std::vector<std::string> names;
    for (int i = 1; i <= 10; ++i) names.push_back(fmt::format("S{:04}.INP", i));
    for (const auto& n : names) drop(n, receiptOf("Same"));
    for (const auto& n : names) ASSERT_TRUE(waitFiled(n, std::chrono::seconds(40))) << n << "\n" << logTail();
    stopAgent();
    std::set<std::string> numbers;
    for (const auto& n : names) {
        expectArchivedWhole(n);
        auto r = nlohmann::json::parse(readAll(archived(n).string() + ".response.json"));
        numbers.insert(r.at("invoiceNumber").get<std::string>());
    }
    EXPECT_EQ(numbers.size(), names.size()) << "an invoice was archived for two receipts";
    EXPECT_EQ(signedWith("Same"), names.size()) << logTail();
}


// With WaitForTerminal, a receipt whose answer was lost keeps its slot while the terminal may
// still sign it, even when the journal cannot be read at the first look: the receipt behind
// it is not signed first.
TEST_F(Verdict, AnUnsettledReceiptKeepsItsSlotWhileItsWindowIsOpen) {
    startTerminal();
    startAgent(config(timing(2, 6), "WaitForTerminal=yes\nMaxConcurrent=1\n"));
    signFirst();
    const int before = posts();
    sim_->addFault(delayOnce("/api/invoices", 4000));  // signed 4 s after it arrived
    Fault journalBusy = answerOnce("/api/invoices/*", 503, "busy");
    journalBusy.method = "GET";
    sim_->addFault(journalBusy);
    drop("F0001.INP", receiptOf("Ahead"));
    awaitPosts(before + 1);
    drop("F0002.INP", receiptOf("Behind"));
    ASSERT_TRUE(waitFiled("F0002.INP", std::chrono::seconds(40))) << logTail();
    ASSERT_TRUE(waitFiled("F0001.INP", std::chrono::seconds(40))) << logTail();
    expectArchivedWhole("F0001.INP");
    expectArchivedWhole("F0002.INP");
    stopAgent();
    const auto invoices = sim_->invoices();
    ASSERT_EQ(invoices.size(), 3u) << logTail();
    EXPECT_NE(invoices[1].requestBody.find("Ahead"), std::string::npos) << "the receipt behind was signed first";
    EXPECT_NE(invoices[2].requestBody.find("Behind"), std::string::npos);
    expectNoLine("F0001.INP waits for the operator*");
}

// Once its window is over and the journal still cannot tell, the receipt is left to the
// operator: it steps aside, says so, backlog.json names it, and the receipts behind it go on.
TEST_F(Verdict, AReceiptLeftToTheOperatorStepsAsideAndIsNamed) {
    startTerminal();
    startAgent(config(timing(1, 2), "WaitForTerminal=yes\nMaxConcurrent=1\n"));
    signFirst();
    const int before = posts();
    sim_->addFault(dropOnce("/api/invoices", true));  // signed, the answer lost
    Fault journalBusy;
    journalBusy.endpoint = "/api/invoices/*";
    journalBusy.method = "GET";
    journalBusy.status = 503;
    journalBusy.body = "busy";
    sim_->addFault(journalBusy);
    drop("F0001.INP", receiptOf("Aside"));
    awaitPosts(before + 1);
    drop("F0002.INP", receiptOf("Goes on"));
    ASSERT_TRUE(waitLine("F0001.INP waits for the operator in the processing directory; the receipts behind it go on"))
        << logTail();
    ASSERT_TRUE(waitFiled("F0002.INP")) << logTail();
    ASSERT_TRUE(waitUntil([&] {
        return site_.file("backlog.json").find("\"outcomes_unknown_files\": [\n    \"F0001.INP\"") != std::string::npos;
    })) << site_.file("backlog.json");
    // The journal answers again: the next scan settles it.
    sim_->clearFaults();
    ASSERT_TRUE(waitFiled("F0001.INP", std::chrono::seconds(30))) << logTail();
    expectArchivedWhole("F0001.INP");
    stopAgent();
    EXPECT_EQ(signedWith("Aside"), 1u) << logTail();
}

// ProcessingDir changed by a reload while a receipt's outcome is unknown: the running agent
// keeps the folder where the receipt and its submission record are until its next start, so
// the receipt is settled from there: archived once, signed once.
TEST_F(Verdict, AProcessingDirChangedByAReloadWaitsForTheNextStart) {
    startTerminal();
    startAgent(config());
    signFirst();
    const int before = posts();
    Fault lost = dropOnce("/api/invoices", true);  // signed, and the answer never comes
    lost.delayMs = 1000;
    sim_->addFault(lost);
    drop("F0001.INP", receiptOf("Moving"));
    awaitPosts(before + 1);
    Fault journal;  // the journal cannot be read for now: the outcome stays unknown
    journal.endpoint = "/api/invoices/*";
    journal.method = "GET";
    journal.status = 503;
    journal.body = "busy";
    sim_->addFault(journal);
    ASSERT_TRUE(waitLine("Outcome of the submission of F0001.INP unknown*")) << logTail();

    fs::create_directories(site_.path("processing-new"));
    site_.writeConfig(replaceAll(config(), "/processing\n", "/processing-new\n"));
    ASSERT_TRUE(waitLine("Configuration reloaded successfully")) << logTail();
    expectLine("ProcessingDir " + site_.path("processing-new").string() +
               " in config.ini takes effect at the next start: until then receipts and their submission records "
               "stay in " + site_.path("processing").string());
    sim_->clearFaults();
    ASSERT_TRUE(waitFiled("F0001.INP", std::chrono::seconds(30))) << logTail();
    expectArchivedWhole("F0001.INP");
    stopAgent();
    EXPECT_EQ(signedWith("Moving"), 1u) << logTail();
    EXPECT_EQ(posts(), before + 1);
    expectFiled({{"A0000.INP", {"archive"}}, {"F0001.INP", {"archive"}}});
    EXPECT_TRUE(fs::is_empty(site_.path("processing-new")));
}

}  // namespace
}  // namespace kvx::e2e
