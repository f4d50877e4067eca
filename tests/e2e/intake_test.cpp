// The whole intake pipeline of the built executable against the stand-in terminal:
// files dropped into the inbox end up filed in the dated archive or error folders.
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "inp/translation_cases_test_support.h"
#include "json/read.h"
#include "platform/clock.h"
#include "terminal-sim/sim.h"

namespace kvx::e2e {
namespace {

namespace fs = std::filesystem;

const char* kToken = "e2e-token-0123456789abcdef";
// Shared by the terminal and config.ini in the same way. `RefusedPinLocksOutForTheRestOfTheDay`
// cuts it out of the text by a fixed length, which counts on four digits here.
const char* kPin = "4321";

const char* kReceipt =
    "S;Hljeb;1.20;2;;;2;;3870000000017\n"
    "S;Mlijeko;2.35;1;;;2;;3870000000024;10\n"
    "T;0\n";

/// How often `part` occurs in `text`.
int countIn(const std::string& text, const std::string& part) {
    // The search resumes behind each match, so overlapping matches are not counted: "aa" occurs
    // once in "aaa". `part` must not be empty, since an empty match would never move the position
    // on.
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// The calls have an order: `startTerminal` first, because `config` asks the running terminal for
// its address, then `startAgent`, then the drops. `stopAgent` both ends the run and asserts a
// clean exit; a test that fails before reaching it leaves the process to be killed by the
// destructor of `site_`.
class Pipeline : public SiteTest {
protected:
    // Tests set only the options they care about; the token and PIN are overwritten here so that
    // they match what `config` writes. It returns void because the fatal gtest assertions need
    // that, and a failed one leaves this helper, not the calling test.
    void startTerminal(termsim::Options opt = {}) {
        opt.token = kToken;
        opt.pin = kPin;
        sim_ = std::make_unique<termsim::TerminalSim>(opt);
        std::string err;
        ASSERT_TRUE(sim_->start(&err)) << err;
    }

    /// config.ini for the site, with extra lines appended to the sections named.
    std::string config(const std::string& api = "", const std::string& more = "") {
        // `api` lands at the end of [API] and `more` at the end of [Service]. So `more` can be a
        // plain key such as ProcessOnStartup=no, which belongs to [Service], or can open a section
        // of its own such as [Receipt]. A Timeout passed in `api` comes after the Timeout=5
        // already there, and the tests count on the later line winning.
        return fmt::format(
            "[Paths]\nWatchDir={0}/inbox\nArchiveDir={0}/archive\nErrorDir={0}/error\n"
            "ProcessingDir={0}/processing\n"
            "[API]\nEndpoint={1}/api/invoices\nBearerToken={2}\nPINCode={3}\nTimeout=5\nLateSigningMargin=1\n{4}\n"
            "[Logging]\nFilePath={0}/agent.log\nConsole=no\n"
            "[Service]\nPollInterval=1\n{5}\n",
            site_.dir().string(), sim_->baseUrl(), kToken, kPin, api, more);
    }

    // Returns once the agent reports itself as running, so files dropped afterwards arrive at a
    // live agent, while files dropped before the call are there for its start-up work. It can be
    // called again after `stopAgent`, and the site's folders keep their contents between the two
    // runs.
    void startAgent(const std::string& cfg) {
        site_.writeConfig(cfg);
        // A status.json left by an earlier run could already contain "running" and end the wait
        // below before the new process is up. Removing a file that does not exist is no error, so
        // the first start passes here too.
        fs::remove(site_.path("status.json"));
        site_.start();
        ASSERT_TRUE(waitUntil([&] { return site_.file("status.json").find("\"running\"") != std::string::npos; }))
            << site_.err() << log();
    }

    // The agent has to handle SIGINT and end by itself: death by the signal would come back from
    // `wait` as 128 + 2 = 130, and a passed limit as no value, and neither equals 0. Files the
    // agent writes while stopping can be checked once this returns.
    void stopAgent() {
        site_.signal(SIGINT);
        ASSERT_EQ(site_.wait(std::chrono::seconds(40)), 0);
    }

    // Searches the whole log on each poll, so a line that was written earlier satisfies it at
    // once. It is fit for the first occurrence of a message; repeated ones need `countIn`. `part`
    // must not contain a time stamp, as `log` strips those.
    bool waitLog(const std::string& part, std::chrono::seconds limit = std::chrono::seconds(20)) {
        return waitUntil([&] { return log().find(part) != std::string::npos; }, limit);
    }

    // Gives what follows the 8 characters of "Reason: " up to the end of the file, so the expected
    // texts in the tests end with a newline. Without that marker the whole text comes back and
    // shows up in the failed comparison; a missing file gives an empty string.
    std::string reason(const std::string& name) const {
        std::string text = readAll(errored(name).string() + ".error.txt");
        auto pos = text.find("Reason: ");
        return pos == std::string::npos ? text : text.substr(pos + 8);
    }

    // Null until `startTerminal` runs, as each test picks its own options first. Being a member of
    // the derived class, it is destroyed before `site_`, so after an aborted test the terminal
    // goes away first and the agent second.
    std::unique_ptr<termsim::TerminalSim> sim_;
};

TEST_F(Pipeline, FiscalisesAndArchivesWithResponseReceiptAndImage) {
    startTerminal();
    startAgent(config("", "[Receipt]\nSaveText=yes\nSaveImage=yes\nImageFormat=Png\n"));
    drop("R0001.INP", kReceipt);
    ASSERT_TRUE(waitFiled("R0001.INP")) << log();

    // `archived("")` ends in a slash, and `parent_path` drops that empty last part, which leaves
    // today's archive folder itself. Comparing the full sorted list also catches stray files, such
    // as a temporary one left behind.
    EXPECT_EQ(names(archived("").parent_path()),
              (std::vector<std::string>{"R0001.INP", "R0001.INP.png", "R0001.INP.receipt.txt",
                                        "R0001.INP.response.json"}));
    EXPECT_EQ(readAll(archived("R0001.INP")), kReceipt);
    auto response = nlohmann::json::parse(readAll(archived("R0001.INP").string() + ".response.json"));
    EXPECT_EQ(response.size(), 26u);
    EXPECT_EQ(readAll(archived("R0001.INP").string() + ".receipt.txt"), response["journal"].get<std::string>());
    // A PNG file starts with one non-text byte followed by the letters PNG, hence the offset of 1.
    EXPECT_EQ(readAll(archived("R0001.INP").string() + ".png").substr(1, 3), "PNG");
    EXPECT_TRUE(names(site_.path("inbox")).empty());
    EXPECT_TRUE(names(site_.path("processing")).empty());

    // What went to the terminal: status check, then the invoice with the options.
    auto reqs = sim_->requests();
    // The exact count matters: a second status check or a repeated POST would fail here, before
    // the entries are indexed.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method + " " + reqs[0].target, "GET /api/status");
    EXPECT_EQ(reqs[1].method + " " + reqs[1].target, "POST /api/invoices");
    EXPECT_EQ(reqs[1].header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(reqs[1].header("Content-Type"), "application/json");
    auto body = nlohmann::json::parse(reqs[1].body);
    EXPECT_EQ(body["renderReceiptImage"], true);
    EXPECT_EQ(body["receiptLayout"], "Slip");
    // The sum of `kReceipt`: 1.20 x 2 = 2.40, and 2.35 less 10 percent = 2.115, together 4.515,
    // which is rounded to 4.52.
    EXPECT_EQ(body["invoiceRequest"]["payment"][0]["amount"], 4.52);

    const std::string l = log();
    EXPECT_NE(l.find("Detected new file: R0001.INP\n"), std::string::npos) << l;
    EXPECT_NE(l.find("Processing file: R0001.INP\n"), std::string::npos);
    EXPECT_NE(l.find("Saved receipt image: R0001.INP.png\n"), std::string::npos);
    EXPECT_NE(l.find("Successfully processed and archived: R0001.INP\n"), std::string::npos);

    // Polled and not read once, because the log line that ended `waitFiled` does not promise that
    // status.json has been rewritten yet.
    ASSERT_TRUE(waitUntil([&] { return site_.file("status.json").find("\"files_processed\": 1") != std::string::npos; }));
    EXPECT_NE(site_.file("status.json").find("\"last_processed\": \"R0001.INP\""), std::string::npos);
    stopAgent();
}

// The fault sets no count and goes on answering 503, so the receipt uses up its tries: the first
// fails, the second follows after 1 s, the third after 2 s, and then the file is moved to the
// error folder. That makes three tries with two pauses, which is why "Retry 3/3" must not appear.
TEST_F(Pipeline, RetriesServerErrorsWithGrowingPausesThenFilesTheError) {
    startTerminal();
    termsim::Fault f;
    f.endpoint = "/api/invoices";
    f.status = 503;
    f.body = "<html>busy</html>";
    f.contentType = "text/html";
    startAgent(config());
    // A first receipt, so that the journal look after each 503 has a number to start from.
    drop("R0001.INP", kReceipt);
    ASSERT_TRUE(waitFiled("R0001.INP")) << log();
    // Added only after the first receipt is filed; otherwise that receipt would meet the 503 as
    // well and leave no signed invoice behind.
    sim_->addFault(f);
    drop("R0002.INP", kReceipt);
    ASSERT_TRUE(waitFiled("R0002.INP")) << log();
    const std::string err = "API error (HTTP 503): <html>busy</html>";
    const std::string checked = " (the terminal's journal was checked: the invoice was not signed)";
    const std::string l = log();
    EXPECT_NE(l.find("Retry 1/3 after 1s: " + err + "\n"), std::string::npos) << l;
    EXPECT_NE(l.find("Retry 2/3 after 2s: " + err + "\n"), std::string::npos);
    EXPECT_EQ(l.find("Retry 3/3"), std::string::npos);
    EXPECT_EQ(reason("R0002.INP"), "API error: " + err + checked + "\n");
    EXPECT_EQ(names(errored("").parent_path()),
              (std::vector<std::string>{"R0002.INP", "R0002.INP.error.txt"}));
    EXPECT_NE(l.find("Moved to error: R0002.INP - API error: " + err + checked + "\n"), std::string::npos);
    ASSERT_TRUE(waitUntil([&] { return site_.file("status.json").find("\"last_error\": \"API error") != std::string::npos; },
                          std::chrono::seconds(15)));
    stopAgent();
}

TEST_F(Pipeline, ClientErrorsAndTimeoutsAreNotRetried) {
    startTerminal();
    termsim::Fault bad;
    bad.endpoint = "/api/invoices";
    bad.status = 404;
    bad.body = "{\"message\":\"Not here\",\"statusCode\":404}";
    bad.count = 1;
    // The limit of 1 s must stay below the 3000 ms delay of the slow fault further down. With the
    // usual 5 s the 503 would arrive in time, and the test would see a server error, which is
    // retried, in place of a timeout.
    startAgent(config("Timeout=1\n"));
    // A receipt signed first: the agent knows where the terminal's journal stands.
    drop("R0002.INP", kReceipt);
    ASSERT_TRUE(waitFiled("R0002.INP")) << log();
    sim_->addFault(bad);
    drop("R0003.INP", kReceipt);
    ASSERT_TRUE(waitFiled("R0003.INP")) << log();
    // The text is the `message` member of the JSON body and not the raw body. The note about the
    // checked journal is absent here, unlike after a 503 or a timeout.
    EXPECT_EQ(reason("R0003.INP"), "API error: API error (HTTP 404): Not here\n");
    EXPECT_NE(log().find("Non-retryable error: API error (HTTP 404): Not here\n"), std::string::npos);

    // Too slow, and in the end refused: the journal shows it was never signed.
    termsim::Fault slow;
    slow.endpoint = "/api/invoices";
    slow.delayMs = 3000;
    slow.status = 503;
    slow.count = 1;
    sim_->addFault(slow);
    drop("R0004.INP", kReceipt);
    ASSERT_TRUE(waitFiled("R0004.INP")) << log();
    const std::string r = reason("R0004.INP");
    // `rfind` with position 0 tests only the start of the string. The rest of the line is left
    // open because it goes on with the request's address, which depends on the running terminal.
    EXPECT_EQ(r.rfind("API error: request failed: Post \"", 0), 0u) << r;
    EXPECT_NE(r.find("deadline exceeded"), std::string::npos) << r;
    EXPECT_NE(r.find("(the terminal's journal was checked: the invoice was not signed)\n"), std::string::npos) << r;
    // Looks at the whole log, so it covers both the 404 and the timeout.
    EXPECT_EQ(log().find("Retry "), std::string::npos);
    stopAgent();
}

TEST_F(Pipeline, LockedTerminalIsUnlockedWithThePin) {
    termsim::Options opt;
    opt.locked = true;
    startTerminal(opt);
    startAgent(config());
    drop("R0005.INP", kReceipt);
    ASSERT_TRUE(waitFiled("R0005.INP")) << log();
    EXPECT_TRUE(fs::exists(archived("R0005.INP")));
    const std::string l = log();
    // Searched as one string, so the three lines must follow each other directly, with no other
    // log line between them.
    EXPECT_NE(l.find("POS terminal requires PIN unlock\nUnlocking security element with PIN...\n"
                     "Security element unlocked successfully\n"),
              std::string::npos)
        << l;
    EXPECT_EQ(l.find(kPin), std::string::npos);
    stopAgent();
}

// The first file makes the agent try the wrong PIN and takes the terminal's refusal as its reason,
// with an HTTP status. The second is refused from what the agent remembers, without a request, so
// its reason carries no status and the terminal has seen a single PIN request for two files.
TEST_F(Pipeline, RefusedPinLocksOutForTheRestOfTheDay) {
    termsim::Options opt;
    opt.locked = true;
    startTerminal(opt);
    std::string cfg = config();
    // The 12 characters replaced are the 8 of "PINCode=" and the 4 digits of `kPin`; a PIN of
    // another length needs another number here.
    cfg.replace(cfg.find(std::string("PINCode=") + kPin), 12, "PINCode=9999");
    startAgent(cfg);
    drop("R0006.INP", kReceipt);
    ASSERT_TRUE(waitFiled("R0006.INP")) << log();
    EXPECT_EQ(reason("R0006.INP").rfind("POS terminal not ready: PIN unlock failed: PIN unlock failed (HTTP ", 0), 0u)
        << reason("R0006.INP");

    drop("R0007.INP", kReceipt);
    ASSERT_TRUE(waitFiled("R0007.INP")) << log();
    EXPECT_EQ(reason("R0007.INP"),
              "POS terminal not ready: PIN unlock failed: PIN unlock failed earlier today, retry tomorrow\n");
    EXPECT_NE(log().find("PIN unlock failed earlier today at "), std::string::npos);
    int pinRequests = 0;
    // The comparison adds 1 for a matching request and 0 for others.
    for (auto& r : sim_->requests()) pinRequests += r.target == "/api/pin";
    EXPECT_EQ(pinRequests, 1);
    EXPECT_EQ(log().find("9999"), std::string::npos);
    stopAgent();
}

TEST_F(Pipeline, TerminalNotReadyAndParseErrorsAreFiled) {
    startTerminal();
    termsim::Fault down;
    down.endpoint = "/api/status";
    down.status = 503;
    down.body = "maintenance";
    down.contentType = "text/plain";
    down.count = 1;
    // Can be set before the agent starts because starting sends no status request of its own: the
    // single 503 is still there for the first receipt. The next file fails in parsing, so it does
    // not depend on the terminal's state.
    sim_->addFault(down);
    startAgent(config());
    drop("R0008.INP", kReceipt);
    ASSERT_TRUE(waitFiled("R0008.INP")) << log();
    EXPECT_EQ(reason("R0008.INP"), "POS terminal not ready: POS terminal not ready (HTTP 503): maintenance\n");

    drop("R0009.INP", "T;0\nX;nothing\n");
    ASSERT_TRUE(waitFiled("R0009.INP")) << log();
    EXPECT_EQ(reason("R0009.INP"), "Parse error: no items found in invoice\n");
    stopAgent();
}

// The translation's table of decisions, through the built agent in one run: a receipt that
// is signed goes out with the amount the front end wrote; one that is refused is in the
// error folder with its reason, and nothing of it reached the terminal.
TEST_F(Pipeline, SignsReceiptsAsWrittenOrRefusesThem) {
    termsim::Options opt;
    opt.journalPrefill = 3;  // the invoices refunds may name
    startTerminal(opt);
    const std::string withPrefix = config("", fmt::format("[Invoice]\nInvoiceNumberPrefix={}\n", testing::kCasePrefix));
    startAgent(withPrefix);
    // Drops the whole group first and waits in a second loop, so the files are in the inbox
    // together and not handled one at a time. A failed assertion inside leaves only this lambda.
    const auto dropAll = [&](bool prefix) {
        for (const auto& c : testing::inpCases())
            if (c.prefix == prefix) drop(c.file, c.inp);
        for (const auto& c : testing::inpCases()) {
            if (c.prefix != prefix) continue;
            ASSERT_TRUE(waitFiled(c.file)) << c.file << "\n" << log();
        }
    };
    // The group that needs the number prefix must be completely filed before config.ini is
    // rewritten without it; a file still waiting would be translated under the wrong settings. The
    // second group in turn waits for the reload message, the first one in this log.
    dropAll(true);
    site_.writeConfig(config());
    ASSERT_TRUE(waitLog("Configuration reloaded successfully\n")) << log();
    dropAll(false);

    // backlog.json counts the refusals of the day (written at every change of state: here the
    // stop and the start), and a restart goes on counting from today's error folder.
    long refusals = 0;
    for (const auto& c : testing::inpCases()) refusals += !c.refused.empty();
    // Parsing with exceptions switched off turns a missing or incomplete file into a value that is
    // no object. The result is then -1, which cannot be mistaken for a real count.
    const auto refusedToday = [&] {
        auto b = nlohmann::json::parse(site_.file("backlog.json"), nullptr, false);
        return b.is_object() ? b.value("receipts_refused_today", -1L) : -1L;
    };
    stopAgent();
    EXPECT_EQ(refusedToday(), refusals);
    startAgent(config());
    // The first case of the table has to be one that is refused, since the count is expected to
    // rise by exactly one. Had the restart begun again at zero, the result would be 1 and not
    // `refusals` + 1.
    drop("AGAIN.INP", testing::inpCases().front().inp);
    ASSERT_TRUE(waitFiled("AGAIN.INP")) << log();
    stopAgent();
    EXPECT_EQ(refusedToday(), refusals + 1);

    // The item names of a file; each occurs in no other file.
    const auto itemNames = [](const std::string& inp) {
        // For "S;Hljeb;1.20" the next semicolon after position 2 is at 7, so 7 - 2 = 5 characters
        // are taken: "Hljeb". Lines of other kinds are skipped.
        std::vector<std::string> out;
        std::istringstream in(inp);
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("S;")) out.push_back(line.substr(2, line.find(';', 2) - 2));
        return out;
    };
    const auto posts = sim_->requests();
    const auto invoices = sim_->invoices();
    for (const auto& c : testing::inpCases()) {
        SCOPED_TRACE(c.file);
        // Adds one for each pair of a POST and an item name found in it. A receipt that is signed
        // must therefore have a single item to reach exactly 1, and a second sending of it would
        // give 2. The quotes around the name keep a short name from matching inside a longer one.
        std::size_t sent = 0;
        for (const auto& r : posts)
            for (const auto& item : itemNames(c.inp))
                sent += r.method == "POST" && r.target == "/api/invoices" &&
                        r.body.find("\"" + item + "\"") != std::string::npos;
        if (!c.refused.empty()) {
            EXPECT_EQ(sent, 0u) << "sent to the terminal";
            if (!fs::exists(errored(c.file))) {
                ADD_FAILURE() << "not in the error folder";
                continue;
            }
            const std::string why = reason(c.file);
            const std::string head = "Parse error: ";
            // The order of the conditions protects the `substr`: once the text is known to start
            // with `head` and end with a newline, its length less `head` and 1 cannot drop below
            // zero. What is compared is the bare reason without prefix and newline.
            EXPECT_TRUE(why.starts_with(head) && why.ends_with("\n") &&
                        testing::isExpectedReason(c, why.substr(head.size(), why.size() - head.size() - 1)))
                << why << "expected: " << head << c.refused;
            continue;
        }
        EXPECT_TRUE(fs::exists(archived(c.file)));
        EXPECT_EQ(sent, 1u);
        // `sent` counts what went out, this counts what the terminal signed. Prefilled invoices do
        // not carry the item's name and are passed over, so exactly one must remain.
        std::size_t signedFor = 0;
        for (const auto& inv : invoices) {
            if (inv.requestBody.find("\"" + itemNames(c.inp).front() + "\"") == std::string::npos) continue;
            ++signedFor;
            EXPECT_DOUBLE_EQ(inv.request["payment"][0]["amount"].get<double>(), c.payment);
        }
        EXPECT_EQ(signedFor, 1u);
    }
}

// FDIS.INP is dropped first, so by the time EMPTY.INP has run into its timeout the agent has had
// ample chance to touch it. The longer limit of 45 s leaves room for the agent's own wait for the
// empty file to fill.
TEST_F(Pipeline, EmptyFileTimesOutAndFdisIsIgnored) {
    startTerminal();
    startAgent(config());
    drop("FDIS.INP", kReceipt);
    drop("EMPTY.INP", "");
    ASSERT_TRUE(waitFiled("EMPTY.INP", std::chrono::seconds(45))) << log();
    EXPECT_EQ(reason("EMPTY.INP"), "File not ready after timeout\n");
    EXPECT_TRUE(fs::exists(site_.path("inbox/FDIS.INP")));
    EXPECT_EQ(log().find("FDIS"), std::string::npos);
    stopAgent();
}

TEST_F(Pipeline, StartupPassRecoveryAndCollisionsKeepEveryFile) {
    startTerminal();
    // Left by an earlier run: one file in processing whose name is also in the inbox, and
    // one already in today's archive under the name of a new file.
    drop("R0010.INP", kReceipt);
    drop("FDIS.INP", kReceipt);
    writeAll(site_.path("processing/R0010.INP"), std::string(kReceipt) + "T;1\n");
    writeAll(archived("R0011.INP"), "earlier filing");
    drop("R0011.INP", kReceipt);
    startAgent(config());
    ASSERT_TRUE(waitUntil([&] { return names(site_.path("inbox")) == std::vector<std::string>{"FDIS.INP"}; }));
    ASSERT_TRUE(waitFiled("R0010.INP") && waitFiled("R0010~2.INP") && waitFiled("R0011~2.INP")) << log();
    EXPECT_EQ(readAll(archived("R0011.INP")), "earlier filing");
    EXPECT_EQ(readAll(archived("R0011~2.INP")), kReceipt);
    // Compared as a set because it is left open which of the two files keeps the name R0010.INP
    // and which becomes R0010~2.INP; what counts is that both contents survive.
    std::set<std::string> contents{readAll(archived("R0010.INP")), readAll(archived("R0010~2.INP"))};
    EXPECT_EQ(contents, (std::set<std::string>{kReceipt, std::string(kReceipt) + "T;1\n"}));
    const std::string l = log();
    EXPECT_NE(l.find("Recovering 1 files from processing directory\n"), std::string::npos) << l;
    // The four are R0010, FDIS and R0011 from the inbox plus the file recovered from processing,
    // so recovery has to come before the start-up pass counts.
    EXPECT_NE(l.find("Found 4 existing files to process\n"), std::string::npos) << l;
    stopAgent();
}

TEST_F(Pipeline, PollerPicksUpFilesWithoutStartupPass) {
    startTerminal();
    drop("R0012.INP", kReceipt);
    // The file is there before the agent starts and its time lies 10 s back, so no change happens
    // to it while the agent watches. With the start-up pass off, only the periodic scan can find
    // it.
    fs::last_write_time(site_.path("inbox/R0012.INP"), fs::file_time_type::clock::now() - std::chrono::seconds(10));
    startAgent(config("", "ProcessOnStartup=no\n"));
    ASSERT_TRUE(waitFiled("R0012.INP")) << log();
    EXPECT_NE(log().find("Periodic scan found file: R0012.INP\n"), std::string::npos);
    EXPECT_EQ(log().find("existing files"), std::string::npos);
    stopAgent();
}

TEST_F(Pipeline, DryRunArchivesTheMadeUpAnswerWithoutCallingTheTerminal) {
    startTerminal();
    startAgent(config("", "[Test]\nDryRun=yes\n"));
    drop("R0013.INP", kReceipt);
    ASSERT_TRUE(waitFiled("R0013.INP")) << log();
    auto response = nlohmann::json::parse(readAll(archived("R0013.INP").string() + ".response.json"));
    EXPECT_EQ(response["mrc"], "00-0000-DRYRUN");
    EXPECT_EQ(readAll(archived("R0013.INP").string() + ".receipt.txt"),
              "=== DRY RUN MODE ===\nNo actual receipt generated\n");
    EXPECT_NE(log().find("DRY RUN - Successfully processed and archived: R0013.INP\n"), std::string::npos);
    // Not even the status check may go out in a dry run, so the list is empty and not merely free
    // of invoices.
    EXPECT_TRUE(sim_->requests().empty());
    stopAgent();
}

TEST_F(Pipeline, ReloadsEditedConfigurationAndKeepsItWhenBroken) {
    startTerminal();
    startAgent(config());
    writeAll(site_.path("config.ini"), config("", "[Invoice]\nDefaultCashier=Marija\n"));
    ASSERT_TRUE(waitLog("Configuration reloaded successfully\n")) << log();
    drop("R0014.INP", kReceipt);
    ASSERT_TRUE(waitFiled("R0014.INP")) << log();
    auto inv = sim_->invoices();
    ASSERT_EQ(inv.size(), 1u);
    EXPECT_EQ(inv[0].request["cashier"], "Marija");

    // The section header lacks its closing bracket, so the file fails to parse as a whole. The
    // receipt that follows must still carry Marija, which shows that the settings in force were
    // not reset to defaults.
    writeAll(site_.path("config.ini"), "[Paths\nWatchDir=x\n");
    ASSERT_TRUE(waitLog("Failed to reload configuration: unclosed section: [Paths\n")) << log();
    drop("R0015.INP", kReceipt);
    ASSERT_TRUE(waitFiled("R0015.INP")) << log();
    inv = sim_->invoices();
    ASSERT_EQ(inv.size(), 2u);
    EXPECT_EQ(inv[1].request["cashier"], "Marija");
    stopAgent();
}

// An editor saves config.ini in two writes 0.4 s apart, TestMode in the second: the first
// half is a whole configuration by itself, yet no record without the second write is ever in
// force (every reload passes the test-mode safeguard). Ten saves give ten reloads and no
// failed one.
TEST_F(Pipeline, ReloadsASavedConfigurationOnceItHasSettled) {
    startTerminal();
    startAgent(config());
    const std::string whole = config("", "[Test]\nTestMode=yes\n");
    // Everything from [Logging] on goes into the second write, and [Test] stands behind it, so the
    // first half holds just [Paths] and [API].
    const std::size_t cut = whole.find("[Logging]");
    ASSERT_NE(cut, std::string::npos);
    for (int save = 1; save <= 10; ++save) {
        {
            std::ofstream out(site_.path("config.ini"), std::ios::binary | std::ios::trunc);
            // Without the flush the text could stay in the stream's buffer, and the two halves
            // would reach the disk together.
            out << whole.substr(0, cut) << std::flush;
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            out << whole.substr(cut) << std::flush;
        }
        // Waiting for each reload before the next save keeps two saves from being merged into one.
        // The exact counts after the loop then rule out extra reloads, for example one triggered
        // by a first half.
        ASSERT_TRUE(waitUntil([&] { return countIn(log(), "Configuration reloaded successfully\n") >= save; }))
            << log();
    }
    stopAgent();
    EXPECT_EQ(countIn(log(), "Configuration reloaded successfully\n"), 10) << log();
    // The starting configuration has no TestMode and gives no warning, so ten warnings mean that
    // each of the ten reloads saw the second half.
    EXPECT_EQ(countIn(site_.err(), "WARNING: TestMode is enabled but InvoiceType is 'Normal'"), 10) << site_.err();
    EXPECT_EQ(countIn(log(), "Configuration file changed, reloading...\n"), 10) << log();
    EXPECT_EQ(countIn(log(), "Failed to reload configuration"), 0) << log();
}

// A file renamed over config.ini, as `sed -i` and deployment tools save it, is reloaded: the
// next receipt goes out with its settings, and status.json shows the new load time.
TEST_F(Pipeline, ReloadsAConfigurationRenamedOverIt) {
    startTerminal();
    startAgent(config());
    const auto configLoaded = [&] {
        auto status = nlohmann::json::parse(site_.file("status.json"), nullptr, false);
        return status.is_object() ? status.value("config_loaded", std::string()) : std::string();
    };
    const std::string before = configLoaded();
    // Written completely under another name in the same folder, so the rename swaps in a finished
    // file in one step. The name config.ini then belongs to a different file, and a watch tied to
    // the old one would not notice later changes.
    writeAll(site_.path("sedK2x9Qa"), config("", "[Invoice]\nDefaultCashier=Marija\n"));
    fs::rename(site_.path("sedK2x9Qa"), site_.path("config.ini"));
    ASSERT_TRUE(waitLog("Configuration reloaded successfully\n")) << log();
    // The load time is compared with the one taken before the rename; it is polled because
    // status.json may be rewritten after the log line.
    EXPECT_TRUE(waitUntil([&] { return configLoaded() != before; })) << before;
    drop("R0030.INP", kReceipt);
    ASSERT_TRUE(waitFiled("R0030.INP")) << log();
    stopAgent();
    ASSERT_EQ(sim_->invoices().size(), 1u);
    EXPECT_EQ(sim_->invoices()[0].request["cashier"], "Marija");
}

TEST_F(Pipeline, StopDuringRetryPauseLeavesTheFileForTheNextStart) {
    startTerminal();
    termsim::Fault f;
    f.endpoint = "/api/invoices";
    f.status = 503;
    f.body = "busy";
    // The pause of 30 s is long enough for the stop to fall inside it. A receipt is signed before
    // the fault is added, as in the other retry tests.
    startAgent(config("RetryDelay=30\n"));
    drop("R0015.INP", kReceipt);
    ASSERT_TRUE(waitFiled("R0015.INP")) << log();
    sim_->addFault(f);
    drop("R0016.INP", kReceipt);
    ASSERT_TRUE(waitLog("Retry 1/3 after 30s: ")) << log();
    stopAgent();
    EXPECT_TRUE(fs::exists(site_.path("processing/R0016.INP")));
    EXPECT_FALSE(fs::exists(errored("R0016.INP")));
    EXPECT_NE(log().find("Agent is stopping - leaving R0016.INP in the processing directory for the next start\n"),
              std::string::npos)
        << log();

    // The fault has to go before the restart, or the recovered file would be refused again. The
    // second start also uses the default retry settings.
    sim_->clearFaults();
    startAgent(config());
    ASSERT_TRUE(waitFiled("R0016.INP")) << log();
    EXPECT_TRUE(fs::exists(archived("R0016.INP")));
    stopAgent();
}

TEST_F(Pipeline, StopDuringRequestInFlightArchivesTheFileByItsAnswer) {
    startTerminal();
    termsim::Fault f;
    f.endpoint = "/api/invoices";
    f.delayMs = 3000;
    sim_->addFault(f);
    startAgent(config("Timeout=60\n"));
    drop("R0017.INP", kReceipt);
    // Waits until the terminal has received the POST; the answer is held back for 3 s, so the stop
    // arrives in between. The request limit of 60 s is well above that delay, and `stopAgent`
    // allows 40 s for the agent to finish.
    ASSERT_TRUE(waitUntil([&] {
        for (auto& r : sim_->requests())
            if (r.target == "/api/invoices") return true;
        return false;
    })) << log();
    stopAgent();
    ASSERT_TRUE(fs::exists(archived("R0017.INP.response.json"))) << log();
    // One invoice shows that the stop did not lead to a second sending.
    EXPECT_EQ(sim_->invoices().size(), 1u);
    EXPECT_FALSE(fs::exists(errored("R0017.INP")));
    EXPECT_NE(log().find("All processing completed\n"), std::string::npos);
}

// A terminal that signs one invoice at a time, a backlog in the inbox at start-up and more
// files arriving while the agent works through it: every file is fiscalised once, in the
// order it was dispatched, none waits its way into the error folder, and the agent's
// threads do not grow with the backlog.
TEST_F(Pipeline, BacklogIsFiscalisedInDispatchOrderWithBoundedThreads) {
    termsim::Options opt;
    opt.threads = 1;
    startTerminal(opt);
    termsim::Fault slow;
    slow.endpoint = "/api/invoices";
    slow.method = "POST";
    slow.delayMs = 10;
    sim_->addFault(slow);

    const int backlog = 300, arriving = 200;
    std::vector<std::string> expected;
    // The number is padded to five digits in both the file and the item name, so sorting by name
    // equals sorting by number: B00002.INP comes before B00010.INP. The item name later tells
    // which file an invoice came from.
    auto receiptOf = [](int i) { return fmt::format("S;F{:05};1.00;1;;;2;;\nT;0\n", i); };
    for (int i = 1; i <= backlog; ++i) {
        drop(fmt::format("B{:05}.INP", i), receiptOf(i));
        expected.push_back(fmt::format("F{:05}", i));
    }
    startAgent(config());
    int maxThreads = 0;
    // Linux reports the count in /proc as "Threads:" followed by white space and a number, which
    // `atoi` skips. If the process is gone the text is empty and the maximum stays as it was.
    auto sampleThreads = [&] {
        const std::string st = readAll(fmt::format("/proc/{}/status", site_.pid()));
        auto pos = st.find("Threads:");
        if (pos != std::string::npos) maxThreads = std::max(maxThreads, std::atoi(st.c_str() + pos + 8));
    };
    for (int i = backlog + 1; i <= backlog + arriving; ++i) {
        drop(fmt::format("B{:05}.INP", i), receiptOf(i));
        expected.push_back(fmt::format("F{:05}", i));
        if (i % 20 == 0) sampleThreads();
    }
    auto answered = [&] {
        std::size_t n = 0;
        // ".response.json" is 14 characters long, so a name must have something in front of it to
        // count. One such file stands for one answered receipt.
        for (const auto& name : names(archived("").parent_path()))
            if (name.size() > 14 && name.ends_with(".response.json")) ++n;
        return n;
    };
    ASSERT_TRUE(waitUntil([&] {
        sampleThreads();
        return answered() == expected.size();
    }, std::chrono::seconds(120))) << log().substr(0, 4000);

    // The list of invoices is taken in the order the terminal holds them. Comparing it with all
    // 500 expected names checks order, completeness and absence of duplicates at once.
    std::vector<std::string> order;
    for (const auto& inv : sim_->invoices()) order.push_back(inv.request.at("items").at(0).at("name"));
    EXPECT_EQ(order, expected);
    EXPECT_TRUE(names(errored("").parent_path()).empty());
    // Guards the upper bound below, which would also hold if no sample had ever been read.
    EXPECT_GT(maxThreads, 0);
    EXPECT_LT(maxThreads, 32);
    stopAgent();
}

}  // namespace
}  // namespace kvx::e2e
