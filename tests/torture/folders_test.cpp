// One agent per folder set, and side files that belong to one receipt: a second agent on
// the same folders is refused (a crashed one blocks nothing), a stale answer never passes
// for a new sale of the same name, a receipt taken out mid-flight is filed with its answer
// when it comes back, a kept receipt is settled without the readiness wait, and a filing cut
// off between its side files and its move is completed where it began.
#include <gtest/gtest.h>

#include <httplib.h>

#include "fault_site.h"

namespace kvx::e2e {
namespace {

namespace fs = std::filesystem;
using termsim::Fault;

class Folders : public FaultSite {
protected:
    static std::string receiptOf(const std::string& item) { return "S;" + item + ";1.20;2;;;2;;3870000000017\nT;0\n"; }

    std::size_t signedWith(const std::string& text) const {
        std::size_t n = 0;
        for (const auto& inv : sim_->invoices()) n += inv.requestBody.find(text) != std::string::npos;
        return n;
    }
    int posts() const {
        int n = 0;
        for (const auto& r : sim_->requests()) n += r.method == "POST" && r.target == "/api/invoices";
        return n;
    }

    /// Signs an invoice at the terminal as a submission would, and returns its number; the
    /// body is what the submission record keeps.
    std::string signDirectly(const nlohmann::json& body) {
        httplib::Client terminal(base_);
        const httplib::Headers auth{{"Authorization", std::string("Bearer ") + kToken}};
        auto res = terminal.Post("/api/invoices", auth, body.dump(), "application/json");
        EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
        if (!res || res->status != 200) return "";
        return nlohmann::json::parse(res->body).at("invoiceNumber").get<std::string>();
    }

    static nlohmann::json invoiceFor(const std::string& item) {
        nlohmann::json body;
        body["invoiceRequest"] = {{"invoiceType", "Normal"},
                                  {"transactionType", "Sale"},
                                  {"payment", {{{"amount", 2.4}, {"paymentType", "Cash"}}}},
                                  {"items", {{{"name", item}, {"labels", {"Е"}}, {"unitPrice", 1.2},
                                              {"quantity", 2}, {"totalAmount", 2.4}}}},
                                  {"cashier", "Agent"}};
        return body;
    }

    /// A submission record of the older form for a receipt in the processing folder.
    void keepRecord(const std::string& name, const std::string& lastKnown, const nlohmann::json& body) {
        // A record of today's form, sent an hour ago by the tick count: the terminal can no
        // longer sign it, so the journal settles it at the first look.
        nlohmann::json record;
        record["version"] = 3;
        record["terminalId"] = "BU-0001";
        record["terminalUid"] = "ABCD1234";
        record["lastKnownInvoiceNumber"] = lastKnown;
        record["timeoutSeconds"] = 5;
        record["marginSeconds"] = 1;
        record["sentTicksMs"] = platform::bootTicksMs() - 3600 * 1000;
        record["sentAt"] = "2026-01-01T10:00:00+01:00";
        record["sentAtMs"] = 1767258000000;
        record["request"] = body;
        writeAll(site_.path("processing/" + name + ".submission.json"), record.dump());
    }
};

TEST_F(Folders, ASecondAgentOnTheSameFoldersIsRefusedAndAKilledOneBlocksNothing) {
    startTerminal();
    startAgent(config());
    // The same folders, from another copy of the agent with a log of its own.
    Site second;
    std::string cfg = config();
    const std::string ownLog = "FilePath=" + second.path("second.log").string();
    cfg.replace(cfg.find("FilePath="), cfg.find('\n', cfg.find("FilePath=")) - cfg.find("FilePath="), ownLog);
    second.writeConfig(cfg);
    EXPECT_EQ(second.run(), 1);
    const std::string refusal = stripStamps(second.file("second.log"));
    EXPECT_NE(refusal.find(fmt::format("Another agent (process {}) is already working on the processing directory {}",
                                       site_.pid(), fs::canonical(site_.path("processing")).string())),
              std::string::npos)
        << refusal;
    EXPECT_EQ(refusal.find("Agent is running"), std::string::npos) << refusal;

    // The first one works on.
    drop("R0001.INP", receiptOf("Works"));
    ASSERT_TRUE(waitFiled("R0001.INP")) << logTail();
    expectArchivedWhole("R0001.INP");

    // Killed outright, it leaves its lock file behind, which stops no one.
    site_.signal(SIGKILL);
    ASSERT_TRUE(site_.wait(std::chrono::seconds(10)).has_value());
    ASSERT_TRUE(fs::exists(site_.path("processing/.kvxagent.lock")));
    startAgent(config());
    drop("R0002.INP", receiptOf("Again"));
    ASSERT_TRUE(waitFiled("R0002.INP")) << logTail();
    stopAgent();
    expectFiled({{"R0001.INP", {"archive"}}, {"R0002.INP", {"archive"}}});
}

// A new sale under a name whose stale answer is still in the processing folder is sent and
// archived with its own invoice; the stale answer is never taken for it.
TEST_F(Folders, ANewSaleNeverTakesOverTheStaleAnswerOfItsName) {
    startTerminal();
    startAgent(config());
    writeAll(site_.path("processing/R0001.INP.answer.json"),
             cannedAnswer("STALE-STALE-1", "An old receipt\n"));
    drop("R0001.INP", receiptOf("NewSale"));
    ASSERT_TRUE(waitFiled("R0001~2.INP")) << logTail();
    expectArchivedWhole("R0001~2.INP");
    const std::string answer = readAll(archived("R0001~2.INP").string() + ".response.json");
    EXPECT_EQ(answer.find("STALE-STALE-1"), std::string::npos) << answer;
    EXPECT_EQ(signedWith("NewSale"), 1u) << logTail();
    stopAgent();
}

// A receipt taken out of the processing folder while the terminal signs it: its records
// stay, and it is filed with its answer when it comes back through the inbox.
TEST_F(Folders, AReceiptTakenOutMidFlightIsFiledWithItsAnswerWhenItComesBack) {
    startTerminal();
    startAgent(config());
    const int before = posts();
    sim_->addFault(delayOnce("/api/invoices", 2000));
    drop("F0001.INP", receiptOf("TakenOut"));
    ASSERT_TRUE(waitUntil([&] { return posts() > before; })) << logTail();
    fs::rename(site_.path("processing/F0001.INP"), site_.path("aside.INP"));
    ASSERT_TRUE(waitLine("F0001.INP was signed as invoice *, but it was taken out of the processing directory*"))
        << logTail();
    EXPECT_TRUE(fs::exists(site_.path("processing/F0001.INP.answer.json")));
    fs::rename(site_.path("aside.INP"), site_.path("inbox/F0001.INP"));
    ASSERT_TRUE(waitFiled("F0001.INP")) << logTail();
    expectArchivedWhole("F0001.INP");
    expectLine("F0001.INP is back: it rejoins its submission record in the processing directory");
    stopAgent();
    EXPECT_EQ(signedWith("TakenOut"), 1u) << logTail();
    expectFiled({{"F0001.INP", {"archive"}}});
}

// Taken out and never brought back before a restart: what shows the signing goes to the
// error folder with a reason naming the invoice, never deleted.
TEST_F(Folders, RecordsOfAReceiptThatIsGoneAtTheStartAreKeptForTheOperator) {
    startTerminal();
    const std::string number = signDirectly(invoiceFor("Gone"));
    writeAll(site_.path("processing/G0001.INP.answer.json"), cannedAnswer(number, "Racun\n"));
    keepRecord("G0001.INP", "", invoiceFor("Gone"));
    startAgent(config());
    ASSERT_TRUE(waitLine("Side records of G0001.INP kept in *")) << logTail();
    const std::string reasonText = readAll(errored("G0001.INP").string() + ".error.txt");
    EXPECT_NE(reasonText.find("signed this receipt as invoice " + number), std::string::npos) << reasonText;
    EXPECT_TRUE(fs::exists(errored("G0001.INP").string() + ".answer.json"));
    EXPECT_TRUE(fs::exists(errored("G0001.INP").string() + ".submission.json"));
    EXPECT_FALSE(fs::exists(site_.path("processing/G0001.INP.answer.json")));
    stopAgent();
}

// A kept receipt whose submission was recorded is settled by its record at once; one that
// would never pass the readiness wait (here: empty) is not filed as "not ready".
TEST_F(Folders, AKeptReceiptSkipsTheReadinessWait) {
    startTerminal();
    const std::string first = signDirectly(invoiceFor("First"));
    const std::string mine = signDirectly(invoiceFor("Kept"));
    writeAll(site_.path("processing/K0001.INP"), "");
    keepRecord("K0001.INP", first, invoiceFor("Kept"));
    startAgent(config());
    ASSERT_TRUE(waitFiled("K0001.INP", std::chrono::seconds(25))) << logTail();
    expectArchivedWhole("K0001.INP");
    expectLine("Found K0001.INP in the terminal's journal: invoice " + mine);
    expectNoLine("Moved to error: K0001.INP - File not ready after timeout");
    stopAgent();
    EXPECT_EQ(sim_->invoices().size(), 2u);
}

// A kill between the archive's side files and the move of the INP file: the next start
// completes that filing under the same name.
TEST_F(Folders, AFilingCutOffBeforeItsMoveIsCompletedWhereItBegan) {
    startTerminal();
    const std::string number = signDirectly(invoiceFor("Interrupted"));
    const std::string answer = cannedAnswer(number, "Racun\n");
    writeAll(site_.path("processing/I0001.INP"), receiptOf("Interrupted"));
    writeAll(site_.path("processing/I0001.INP.answer.json"), answer);
    keepRecord("I0001.INP", "", invoiceFor("Interrupted"));
    // What the interrupted filing had written into the archive.
    writeAll(archived("I0001.INP").string() + ".response.json",
             nlohmann::json::parse(answer).dump(2));
    startAgent(config());
    ASSERT_TRUE(waitFiled("I0001.INP")) << logTail();
    expectArchivedWhole("I0001.INP");
    expectLine("Completed the interrupted filing of I0001.INP as *");
    stopAgent();
    EXPECT_FALSE(fs::exists(archived("I0001~2.INP")));
    expectFiled({{"I0001.INP", {"archive"}}});
    EXPECT_EQ(sim_->invoices().size(), 1u);
}

}  // namespace
}  // namespace kvx::e2e
