// The file flow against the stand-in terminal running in-process: its branches (PIN
// demanded, retries used up, a stop during a pause, a name taken in the archive) and the
// submission whose outcome is unknown (the record, the saved answer and the journal).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "common/textfmt.h"
#include "intake/claim_order.h"
#include "intake/testing.h"
#include "json/read.h"
#include "platform/clock.h"
#include "terminal-sim/sim.h"

namespace kvx {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FlowHarness;
using testing::TempDir;

constexpr const char* kToken = "pipeline-token-0123456789";

std::string receipt(int n) { return fmt::format("S;F{:05};1.00;1;;;2;;\nT;0\n", n); }

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return cond();
}

std::size_t countFiles(const fs::path& dir, const std::string& suffix) {
    std::size_t n = 0;
    if (!fs::exists(dir)) return 0;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (e.is_regular_file() && name.ends_with(suffix))
            ++n;
    }
    return n;
}

/// The file flow with its threads, against the in-process terminal; each file is dispatched
/// as the agent dispatches it, and the test waits until the flow has settled it.
class ProcessFile : public ::testing::Test {
protected:
    void SetUp() override {
        startTerminal();
        fs::create_directories(inbox());
        fs::create_directories(dir_.path() / "processing");
    }

    void startTerminal(termsim::Options opt = {}) {
        opt.token = kToken;
        sim_ = std::make_unique<termsim::TerminalSim>(opt);
        std::string err;
        ASSERT_TRUE(sim_->start(&err)) << err;
    }

    Config config() {
        Config c = testing::siteConfig(dir_);
        c.Endpoint = sim_->baseUrl() + "/api/invoices";
        c.BearerToken = kToken;
        c.Timeout = 5s;
        c.MaxConcurrent = 1;
        return c;
    }

    FlowHarness& flow(Config c, std::shared_ptr<platform::HttpClient> http = nullptr) {
        FlowTimings t;
        t.readyPoll = 10ms;
        t.second = 10ms;  // RetryDelay in hundredths of a second
        flow_.reset();
        flow_ = std::make_unique<FlowHarness>(dir_, std::move(c), t, std::move(http));
        flow_->start();
        return *flow_;
    }

    /// Dispatches the path and waits until the flow has settled one more file (filed it, put
    /// it off or left it).
    void settle(const fs::path& path) {
        const auto before = flow_->flow->outcomesApplied();
        flow_->flow->dispatch(path.string());
        ASSERT_TRUE(waitUntil([&] { return flow_->flow->outcomesApplied() > before; })) << flow_->logMessages();
    }

    fs::path inbox() const { return dir_.path() / "inbox"; }

    /// Path of a file in today's dated folder of the archive or error directory.
    fs::path dated(const std::string& root, const std::string& name) const {
        const auto day = dateText(platform::toLocal(systemNow()));
        return dir_.path() / root / day / name;
    }

    termsim::Fault answer(int status, const std::string& body, int count = 0) {
        termsim::Fault f;
        f.endpoint = "/api/invoices";
        f.method = "POST";
        f.status = status;
        f.body = body;
        f.count = count;
        return f;
    }

    TempDir dir_;
    std::unique_ptr<termsim::TerminalSim> sim_;
    std::unique_ptr<FlowHarness> flow_;
};

TEST_F(ProcessFile, APinDemandIsAnsweredWithTheUnlockAndANewAttemptWithoutAPause) {
    Config c = config();
    c.PINCode = "1234";
    c.RetryDelay = 100;  // a pause would show in the time taken
    FlowHarness& t = flow(c);
    sim_->addFault(answer(400, R"({"message":"PIN code is required [1500]","statusCode":1500})", 1));
    write(inbox() / "R1.INP", receipt(1));

    settle(inbox() / "R1.INP");
    const std::string log = t.logMessages();
    EXPECT_TRUE(fs::exists(dated("archive", "R1.INP.response.json"))) << log;
    const auto demanded = log.find("PIN required - attempting to unlock security element...\n");
    ASSERT_NE(demanded, std::string::npos) << log;
    EXPECT_NE(log.find("PIN unlocked, retrying invoice...\n", demanded), std::string::npos) << log;
    EXPECT_EQ(log.find("Retry "), std::string::npos) << log;
    EXPECT_EQ(sim_->invoices().size(), 1u);
}

TEST_F(ProcessFile, RetriesUsedUpFileTheLastErrorWithGrowingPauses) {
    Config c = config();
    c.RetryAttempts = 3;
    c.RetryDelay = 1;
    FlowHarness& t = flow(c);
    // A first receipt, so that the journal look after each 503 has a number to start from.
    write(inbox() / "R1.INP", receipt(1));
    settle(inbox() / "R1.INP");
    sim_->addFault(answer(503, R"({"message":"busy","statusCode":503})"));
    write(inbox() / "R2.INP", receipt(2));

    settle(inbox() / "R2.INP");
    const std::string log = t.logMessages();
    EXPECT_NE(log.find("Retry 1/3 after 1s: API error (HTTP 503): busy\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Retry 2/3 after 2s: API error (HTTP 503): busy\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Retry 3/3"), std::string::npos) << log;
    EXPECT_NE(log.find("Moved to error: R2.INP - API error: API error (HTTP 503): busy (the terminal's journal was "
                       "checked: the invoice was not signed)\n"),
              std::string::npos)
        << log;
    EXPECT_TRUE(fs::exists(dated("error", "R2.INP.error.txt")));
    EXPECT_EQ(t.flow->currentlyProcessing(), 0);
}

TEST_F(ProcessFile, AStopDuringAPauseLeavesTheFileForTheNextStart) {
    Config c = config();
    c.RetryAttempts = 3;
    c.RetryDelay = 100000;  // a pause that only the stop ends
    FlowHarness& t = flow(c);
    write(inbox() / "R1.INP", receipt(1));
    settle(inbox() / "R1.INP");
    sim_->addFault(answer(503, R"({"message":"busy","statusCode":503})"));
    write(inbox() / "R3.INP", receipt(3));

    t.flow->dispatch((inbox() / "R3.INP").string());
    const bool paused = waitUntil([&] { return t.logMessages().find("Retry 1/3") != std::string::npos; });
    EXPECT_TRUE(t.stopRun());
    ASSERT_TRUE(paused) << t.logMessages();
    const std::string log = t.logMessages();
    EXPECT_NE(log.find("Agent is stopping - leaving R3.INP in the processing directory for the next start\n"),
              std::string::npos) << log;
    EXPECT_TRUE(fs::exists(dir_.path() / "processing" / "R3.INP"));
    EXPECT_FALSE(fs::exists(dir_.path() / "error"));
}

TEST_F(ProcessFile, ANameTakenInTheArchiveGetsTheFirstFreeAlternative) {
    FlowHarness& t = flow(config());
    fs::create_directories(dated("archive", ""));
    write(dated("archive", "R4.INP"), "filed earlier today\n");
    write(inbox() / "R4.INP", receipt(4));

    settle(inbox() / "R4.INP");
    const std::string log = t.logMessages();
    EXPECT_NE(log.find("filed as R4~2.INP\n"), std::string::npos) << log;
    EXPECT_TRUE(fs::exists(dated("archive", "R4~2.INP.response.json"))) << log;
    std::ifstream earlier(dated("archive", "R4.INP"));
    std::string text((std::istreambuf_iterator<char>(earlier)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "filed earlier today\n");
}

// ---------------------------------------------------------------------------------------
// A submission whose outcome is unknown: the record, the saved answer and the journal.

class ExactlyOnce : public ProcessFile {
protected:
    FlowHarness& agent(Config c, std::shared_ptr<platform::HttpClient> http = nullptr) {
        FlowTimings t;
        t.readyPoll = 10ms;
        t.second = 10ms;
        t.journalRecheck = 10ms;
        // A submission without an answer is settled once its Timeout has passed: kept short.
        c.Timeout = 2s;
        c.LateSigningMargin = 0s;
        flow_.reset();
        flow_ = std::make_unique<FlowHarness>(dir_, std::move(c), t, std::move(http));
        flow_->start();
        return *flow_;
    }

    /// Processes one receipt as a file of that name dropped into the inbox.
    void process(const std::string& name, const std::string& text) {
        write(inbox() / name, text);
        settle(inbox() / name);
    }
    /// Processes a file that waits in the processing directory again (as the poller would).
    void processAgain(const std::string& name) { settle(dir_.path() / "processing" / name); }

    termsim::Fault signedThenDropped() {
        termsim::Fault f;
        f.endpoint = "/api/invoices";
        f.method = "POST";
        f.afterHandling = true;
        f.drop = true;
        f.count = 1;
        return f;
    }

    std::string archivedNumber(const std::string& name) const {
        std::ifstream in(dated("archive", name + ".response.json"));
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto doc = nlohmann::json::parse(text, nullptr, false);
        return doc.is_object() ? doc.value("invoiceNumber", std::string()) : std::string();
    }

    /// The receipts and their records in the processing directory (the claims' order markers
    /// left out).
    std::vector<std::string> processingNames() const {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(dir_.path() / "processing"))
            if (!claims::parseMarker(e.path().filename().string())) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(ExactlyOnce, SignedThenDroppedIsArchivedWithTheAnswerFromTheJournal) {
    FlowHarness& t = agent(config());
    process("R0.INP", receipt(0));  // the agent learns where the journal stands
    sim_->addFault(signedThenDropped());
    process("R1.INP", receipt(1));

    const std::string log = t.logMessages();
    EXPECT_NE(log.find("Checking the terminal's journal for R1.INP: invoices after ABCD1234-ABCD1234-1\n"),
              std::string::npos) << log;
    EXPECT_NE(log.find("Found R1.INP in the terminal's journal: invoice ABCD1234-ABCD1234-2\n"), std::string::npos)
        << log;
    EXPECT_EQ(archivedNumber("R1.INP"), "ABCD1234-ABCD1234-2");
    EXPECT_EQ(sim_->invoices().size(), 2u);
    EXPECT_EQ(processingNames(), std::vector<std::string>{});  // no record left behind
}

TEST_F(ExactlyOnce, IdenticalReceiptsClaimOneJournalInvoiceEach) {
    FlowHarness& t = agent(config());
    process("R0.INP", receipt(7));
    process("R1.INP", receipt(7));  // signed as -2, with its answer
    // The same sale again, its connection dropped before the terminal took it: -2 in the
    // journal looks like it, but R1 holds it.
    termsim::Fault dropped = signedThenDropped();
    dropped.afterHandling = false;
    sim_->addFault(dropped);
    process("R2.INP", receipt(7));

    const std::string log = t.logMessages();
    EXPECT_NE(log.find("R2.INP is not in the terminal's journal: the terminal never signed it\n"), std::string::npos)
        << log;
    EXPECT_TRUE(fs::exists(dated("error", "R2.INP"))) << log;
    EXPECT_NE(log.find("(the terminal's journal was checked: the invoice was not signed)"), std::string::npos) << log;
    EXPECT_EQ(sim_->invoices().size(), 2u);
}

// With no number known yet (the first receipt of a security element), the journal is read
// from the first invoice of the element's numbering.
TEST_F(ExactlyOnce, WithoutAKnownNumberTheJournalIsReadFromTheNumberingsFirstInvoice) {
    FlowHarness& t = agent(config());
    sim_->addFault(signedThenDropped());
    process("R1.INP", receipt(1));
    EXPECT_EQ(archivedNumber("R1.INP"), "ABCD1234-ABCD1234-1") << t.logMessages();
    EXPECT_EQ(sim_->invoices().size(), 1u);
}

// An empty numbering looks like one named wrongly: the file waits, and is never sent again.
TEST_F(ExactlyOnce, WithoutAKnownNumberAnEmptyJournalProvesNothing) {
    FlowHarness& t = agent(config());
    termsim::Fault dropped = signedThenDropped();
    dropped.afterHandling = false;
    sim_->addFault(dropped);
    process("R1.INP", receipt(1));
    processAgain("R1.INP");

    EXPECT_EQ(processingNames(), (std::vector<std::string>{"R1.INP", "R1.INP.submission.json"}));
    EXPECT_NE(t.status.lastError().find("no invoice number of the terminal was known"), std::string::npos)
        << t.logMessages();
    EXPECT_TRUE(sim_->invoices().empty());
}

TEST_F(ExactlyOnce, AnUnreadableJournalKeepsTheFileUntilTheTerminalAnswers) {
    FlowHarness& t = agent(config());
    process("R0.INP", receipt(0));
    sim_->addFault(signedThenDropped());
    termsim::Fault journalDown;
    journalDown.endpoint = "/api/invoices/*";
    journalDown.status = 503;
    journalDown.body = "busy";
    sim_->addFault(journalDown);
    process("R1.INP", receipt(1));
    EXPECT_EQ(processingNames(), (std::vector<std::string>{"R1.INP", "R1.INP.submission.json"}));
    EXPECT_NE(t.status.lastError().find("the terminal's journal cannot be read"), std::string::npos)
        << t.logMessages();

    sim_->clearFaults();
    processAgain("R1.INP");
    EXPECT_EQ(archivedNumber("R1.INP"), "ABCD1234-ABCD1234-2") << t.logMessages();
    EXPECT_EQ(sim_->invoices().size(), 2u);
    EXPECT_EQ(processingNames(), std::vector<std::string>{});
}

TEST_F(ExactlyOnce, NumbersWithoutACounterFileTheReceiptForTheOperatorToCheck) {
    termsim::Options opt;
    opt.identity.numberWithCounter = false;
    startTerminal(opt);
    FlowHarness& t = agent(config());
    process("R0.INP", receipt(0));
    sim_->addFault(signedThenDropped());
    process("R1.INP", receipt(1));

    const std::string log = t.logMessages();
    EXPECT_TRUE(fs::exists(dated("error", "R1.INP"))) << log;
    EXPECT_NE(log.find("the terminal's invoice numbers carry no counter, so its journal cannot be searched: look in "
                       "the terminal's journal for an invoice of this receipt signed after invoice ABCD1234-ABCD1234-"),
              std::string::npos) << log;
    EXPECT_EQ(sim_->invoices().size(), 2u);  // never sent again
    EXPECT_EQ(processingNames(), std::vector<std::string>{});
}

TEST_F(ExactlyOnce, AFailedArchiveMoveIsFinishedWithTheSavedAnswer) {
    FlowHarness& t = agent(config());
    const fs::path today = dated("archive", "x").parent_path();
    fs::create_directories(today.parent_path());
    write(today, "a file where today's folder should be");
    process("R1.INP", receipt(1));
    EXPECT_EQ(processingNames(), (std::vector<std::string>{"R1.INP", "R1.INP.answer.json", "R1.INP.submission.json"}))
        << t.logMessages();
    EXPECT_NE(t.status.lastError().find("Could not archive R1.INP"), std::string::npos);

    fs::remove(today);
    sim_->stop();  // the saved answer needs no terminal
    processAgain("R1.INP");
    const std::string log = t.logMessages();
    EXPECT_NE(log.find("Archiving R1.INP with the answer saved before the interruption (invoice ABCD1234-ABCD1234-1)\n"),
              std::string::npos) << log;
    EXPECT_EQ(archivedNumber("R1.INP"), "ABCD1234-ABCD1234-1");
    EXPECT_EQ(sim_->invoices().size(), 1u);
    EXPECT_EQ(processingNames(), std::vector<std::string>{});
}

/// The platform client, failing its first requests as a machine out of descriptors does.
class ShortOfSocketsClient : public platform::HttpClient {
public:
    explicit ShortOfSocketsClient(int failures) : left_(failures) {}
    Expected<platform::HttpResponse> send(const platform::HttpRequest& request,
                                          std::optional<std::stop_token> cancel) override {
        if (left_.fetch_sub(1) > 0)
            return Error("Get \"" + request.url + "\": dial tcp: socket: too many open files", ErrorKind::Transient);
        inner_->setTimeout(timeout());
        return inner_->send(request, cancel);
    }

private:
    std::unique_ptr<platform::HttpClient> inner_ = platform::makeHttpClient();
    std::atomic<int> left_;
};

TEST_F(ExactlyOnce, AMachineShortOfDescriptorsPutsTheFileOffInsteadOfFailingIt) {
    FlowHarness& t = agent(config(), std::make_shared<ShortOfSocketsClient>(1));
    process("R1.INP", receipt(1));
    EXPECT_EQ(processingNames(), std::vector<std::string>{"R1.INP"});
    EXPECT_NE(t.status.lastError().find(
                  "The machine ran short, R1.INP waits in the processing directory and is tried again: POS terminal "
                  "not ready: status request failed: "),
              std::string::npos)
        << t.logMessages();
    EXPECT_FALSE(fs::exists(dir_.path() / "error"));

    processAgain("R1.INP");
    EXPECT_EQ(archivedNumber("R1.INP"), "ABCD1234-ABCD1234-1") << t.logMessages();
    EXPECT_EQ(sim_->invoices().size(), 1u);
}

TEST_F(ExactlyOnce, AtTheNextStartIdenticalReceiptsThatBothMatchTakeOneInvoiceEach) {
    agent(config());
    process("R0.INP", receipt(0));
    // Two identical sales, R2 sent before R1, both signed without an answer, and the journal
    // out of reach until the agent is started again.
    termsim::Fault journalDown;
    journalDown.endpoint = "/api/invoices/*";
    journalDown.status = 503;
    journalDown.body = "busy";
    sim_->addFault(journalDown);
    sim_->addFault(signedThenDropped());
    process("R2.INP", receipt(9));
    sim_->addFault(signedThenDropped());
    process("R1.INP", receipt(9));
    ASSERT_EQ(processingNames(), (std::vector<std::string>{"R1.INP", "R1.INP.submission.json", "R2.INP",
                                                           "R2.INP.submission.json"}));
    flow_.reset();

    // Both invoices match both receipts: two identical receipts, two identical invoices
    // signed after the number both knew, so each has an owner. Which receipt holds which
    // invoice cannot be told, and need not be: the sales are the same. Neither is sent again.
    sim_->clearFaults();
    FlowHarness& t = agent(config());
    ASSERT_TRUE(waitUntil([&] { return countFiles(dir_.path() / "archive", ".INP") == 3; })) << t.logMessages();
    const std::set<std::string> numbers{archivedNumber("R1.INP"), archivedNumber("R2.INP")};
    EXPECT_EQ(numbers, (std::set<std::string>{"ABCD1234-ABCD1234-2", "ABCD1234-ABCD1234-3"})) << t.logMessages();
    EXPECT_EQ(sim_->invoices().size(), 3u);
}

// A busy terminal: 100,000 invoices of other tills after the last number this till knows.
// The search finds the few invoices signed around the send by bisection on the terminal's
// clock, so that "not signed" is settled with a few dozen lookups, not 100,000.
TEST_F(ExactlyOnce, ABusyTerminalsJournalIsSearchedWithinTheBound) {
    constexpr std::int64_t kBusy = 100000;
    termsim::Options opt;
    opt.journalPrefill = kBusy + 1;
    startTerminal(opt);
    // The last number this till knows: the journal's first invoice, with its signing time.
    write(dir_.path() / "invoice-numbers.jsonl",
          nlohmann::json{{"t", "uid:ABCD1234"}, {"n", "ABCD1234-ABCD1234-1"}, {"at", termsim::sdcTime(sim_->prefilledTime(1))}}
                  .dump() +
              "\n");
    FlowHarness& t = agent(config());
    termsim::Fault lost = signedThenDropped();
    lost.afterHandling = false;  // dropped before the terminal took it: never signed
    sim_->addFault(lost);
    process("R1.INP", receipt(1));

    const std::string log = t.logMessages();
    EXPECT_NE(log.find("R1.INP is not in the terminal's journal: the terminal never signed it\n"), std::string::npos)
        << log;
    EXPECT_TRUE(fs::exists(dated("error", "R1.INP"))) << log;
    std::size_t lookups = 0;
    for (const auto& r : sim_->requests()) lookups += r.method == "GET" && r.target.starts_with("/api/invoices/");
    // Two looks (at once, and once the terminal can no longer sign it), each within the
    // bound 2*floor(log2(N+1)) + W + 2 with W = 0, and one lookup more that finds the journal
    // too long to be read whole.
    const std::size_t bound = 2 * static_cast<std::size_t>(std::floor(std::log2(kBusy + 1.0))) + 3;
    EXPECT_LE(lookups, 2 * bound) << log;
    EXPECT_TRUE(sim_->invoices().empty());
}

// WaitForTerminal: the first receipt is still being written when the outage starts, so a
// later one reaches the terminal's slot first; it goes back among the ready files, and once
// the terminal is back the first goes first.
TEST_F(ProcessFile, AfterAnOutageTheReceiptsGoInTheirOrderWhateverReachedTheSlotFirst) {
    Config c = config();
    c.WaitForTerminal = true;
    FlowHarness& t = flow(c);
    termsim::Fault away;
    away.endpoint = "/api/status";
    away.status = 503;
    away.body = "starting up";
    sim_->addFault(away);

    // Still empty when it is claimed: never ready before its writer has written (the handle
    // follows the file into the processing directory).
    std::ofstream slow(inbox() / "R1.INP", std::ios::binary);
    t.flow->dispatch((inbox() / "R1.INP").string());
    for (int i : {2, 3}) {
        write(inbox() / fmt::format("R{}.INP", i), receipt(i));
        t.flow->dispatch((inbox() / fmt::format("R{}.INP", i)).string());
    }
    ASSERT_TRUE(waitUntil([&] { return t.flow->waitingForTerminalSince().has_value(); })) << t.logMessages();
    slow << receipt(1) << std::flush;
    slow.close();
    // All three ready and back in their order; then the terminal comes back.
    ASSERT_TRUE(waitUntil([&] { return t.flow->readyForTerminal() == 3; })) << t.logMessages();
    sim_->clearFaults();
    ASSERT_TRUE(waitUntil([&] { return countFiles(dir_.path() / "archive", ".INP") == 3; })) << t.logMessages();
    std::vector<std::string> order;
    for (const auto& inv : sim_->invoices()) order.push_back(inv.request.at("items").at(0).at("name"));
    EXPECT_EQ(order, (std::vector<std::string>{"F00001", "F00002", "F00003"}));
    EXPECT_EQ(countFiles(dir_.path() / "error", ".INP"), 0u);
    const std::string log = t.logMessages();
    EXPECT_NE(log.find("POS terminal is not ready, "), std::string::npos) << log;
    EXPECT_NE(log.find("POS terminal is ready again after "), std::string::npos) << log;
}

// What an earlier run left: receipts claimed and not sent, with order markers that are right,
// left over, repeated or missing. The start sends the receipts back to the inbox, and they
// are taken in their claim order ahead of what was never claimed (as listed); a marker that is
// wrong changes only a receipt's place: each is signed and archived once, and no marker stays.
TEST_F(ProcessFile, LeftOverClaimMarkersOnlyOrderTheReceipts) {
    const fs::path processing = dir_.path() / "processing";
    const auto marker = [&](const std::string& name, std::uint64_t seq, claims::Where where) {
        write(processing / claims::markerName(name, seq, where), "");
    };
    write(processing / "B.INP", receipt(1));
    marker("B.INP", 5, claims::Where::Processing);
    write(processing / "A.INP", receipt(3));
    marker("A.INP", 9, claims::Where::Processing);
    marker("A.INP", 3, claims::Where::Processing);  // an older claim of that name, not removed
    write(processing / "C.INP", receipt(5));         // claimed by a version without markers
    marker("GONE.INP", 1, claims::Where::Processing);  // its receipt was filed
    write(inbox() / "D.INP", receipt(2));            // sent back by an earlier start
    marker("D.INP", 7, claims::Where::Inbox);
    marker("E.INP", 2, claims::Where::Inbox);        // claimed again and filed since
    write(inbox() / "A.INP", receipt(4));            // never claimed; takes A's name in the inbox
    write(inbox() / "N.INP", receipt(6));            // never claimed
    write(processing / ".R.INP.claimed-zz", "");     // no marker of the agent's: left alone

    FlowHarness& t = flow(config());
    for (const auto& path : t.flow->inArrivalOrder(listInpFiles(inbox().string()))) t.flow->dispatch(path);
    ASSERT_TRUE(waitUntil([&] { return countFiles(dir_.path() / "archive", ".INP") == 6; })) << t.logMessages();
    std::vector<std::string> order;
    for (const auto& inv : sim_->invoices()) order.push_back(inv.request.at("items").at(0).at("name"));
    // B (5), D (7), A as A~2 (9), then A, C, N as listed.
    EXPECT_EQ(order, (std::vector<std::string>{"F00001", "F00002", "F00003", "F00004", "F00005", "F00006"}));
    EXPECT_TRUE(fs::exists(dated("archive", "A~2.INP")));
    EXPECT_TRUE(t.stopRun());  // the last filings are complete
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(processing)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{".R.INP.claimed-zz"});
}

// What sits in the inbox under a receipt's name but can never be one: each is refused by
// what it is, without being opened.
TEST(NotAReceipt, RefusesWhatCanNeverBeAReceiptWithoutOpeningIt) {
    namespace fs = std::filesystem;
    testing::TempDir dir;
    std::ofstream(dir.path() / "R1.INP") << "S;F;1.00;1;;;2;;\n";
    std::ofstream(dir.path() / "outside.txt") << "not a receipt";
    fs::create_symlink(dir.path() / "outside.txt", dir.path() / "LINK.INP");
    fs::create_symlink(dir.path() / "gone.txt", dir.path() / "DANGLING.INP");
    fs::create_directory(dir.path() / "DIR.INP");
    ASSERT_EQ(::mkfifo(dir.str("FIFO.INP").c_str(), 0644), 0);
    for (const char* name : {"BIG.INP", "EDGE.INP"}) std::ofstream(dir.path() / name) << "x";
    fs::resize_file(dir.path() / "BIG.INP", kMaxInpBytes + 1);  // sparse: no disk taken
    fs::resize_file(dir.path() / "EDGE.INP", kMaxInpBytes);
    const std::string longest(217 - 4, 'L'), tooLong(218 - 4, 'L');
    std::ofstream(dir.path() / (longest + ".INP")) << "x";
    std::ofstream(dir.path() / (tooLong + ".INP")) << "x";

    const struct {
        std::string name;
        std::string reasonStart;  // empty: may be a receipt
    } rows[] = {
        {"R1.INP", ""},
        {"EDGE.INP", ""},
        {longest + ".INP", ""},
        {"LINK.INP", "Not a regular file: a link, moved as it is and never followed"},
        {"DANGLING.INP", "Not a regular file: a link"},
        {"DIR.INP", "Not a regular file: a directory"},
        {"FIFO.INP", "Not a regular file: a FIFO, socket or device"},
        {"BIG.INP", "File too large: 16777217 bytes, more than the 16 MiB a receipt may have; not read"},
        {tooLong + ".INP", "File name too long: 218 bytes, and the records the agent writes beside it need 38 more"},
        {"GONE.INP", ""},  // cannot be examined: the next step decides
    };
    for (const auto& row : rows) {
        const auto why = notAReceipt(dir.str(row.name));
        if (row.reasonStart.empty()) {
            EXPECT_FALSE(why) << row.name.substr(0, 20) << ": " << why.value_or("");
        } else {
            ASSERT_TRUE(why) << row.name.substr(0, 20);
            EXPECT_EQ(why->rfind(row.reasonStart, 0), 0u) << *why;
        }
    }
}

}  // namespace
}  // namespace kvx
