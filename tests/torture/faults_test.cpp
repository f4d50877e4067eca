// Fault matrix: the built executable against a stand-in terminal that misbehaves (down,
// flapping, slow, garbled, locked) and a site whose folders or files break under it (archive
// or error folder not writable, status file not writable, config.ini deleted or spoiled).
// For each fault the test checks where the INP files were filed and with what reason, which
// lines were logged, that the agent still works afterwards, and that no file was lost: every
// input is found exactly once, in the archive, the error folder or (where it is meant to wait
// for the next start) the processing folder.
#include <gtest/gtest.h>

#include "fault_site.h"

namespace kvx::e2e {
namespace {

namespace fs = std::filesystem;
using termsim::Fault;

/// One row of the matrix: the faults, the agent's settings and what must come of it.
struct AnswerCase {
    explicit AnswerCase(std::string n) : name(std::move(n)) {}
    AnswerCase& fault(Fault f) { faults.push_back(std::move(f)); return *this; }
    AnswerCase& apiLines(std::string a) { api = std::move(a); return *this; }
    AnswerCase& pinCode(std::string p) { pin = std::move(p); return *this; }
    AnswerCase& lockedAtStart() { locked = true; return *this; }
    AnswerCase& archives() { archived = true; return *this; }
    AnswerCase& filesError(std::string r) { reason = std::move(r); return *this; }
    AnswerCase& logs(std::vector<std::string> l) { lines = std::move(l); return *this; }
    AnswerCase& neverLogs(std::vector<std::string> l) { absent = std::move(l); return *this; }
    AnswerCase& signs(std::size_t n) { signedForFault = n; return *this; }
    AnswerCase& posts(int n) { invoicePosts = n; return *this; }

    std::string name;
    std::vector<Fault> faults;  // "{url}" and "{refusing}" in a location are filled in
    std::string api;            // extra [API] lines
    std::string pin = kPin;
    bool locked = false;        // the terminal starts with its security element locked
    bool archived = false;      // where the faulty file ends up
    std::string reason;         // pattern of the reason when filed as a failure
    std::vector<std::string> lines;   // patterns of log lines that must be there
    std::vector<std::string> absent;  // patterns of log lines that must not
    std::size_t signedForFault = 0;   // invoices the terminal signed for the faulty file
    int invoicePosts = -1;            // submissions that reached the terminal for it (-1: any)
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

std::vector<AnswerCase> answerCases() {
    const std::string invoices = "/api/invoices", status = "/api/status", pin = "/api/pin";
    const std::string timedOut = "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
    const std::string parseFailed = "failed to parse response: *";
    const std::string notSigned = "F0001.INP is not in the terminal's journal: the terminal never signed it";
    const std::string checked = " (the terminal's journal was checked: the invoice was not signed)";
    const std::string found = "Found F0001.INP in the terminal's journal: invoice ABCD1234-ABCD1234-2";
    const std::string archivedFound =
        "Archiving F0001.INP with the answer found in the terminal's journal (invoice ABCD1234-ABCD1234-2)";
    return {
        // Garbled and cut answers to the submission.
        AnswerCase("SuccessNotJson")
            .fault(answerOnce(invoices, 200, "<html>signed?</html>", "text/html"))
            .filesError("API error: " + parseFailed)
            .logs({"ERROR: Failed to parse success response: *", "Response body: <html>signed?</html>",
                   "No answer for F0001.INP: " + parseFailed,
                   "Checking the terminal's journal for F0001.INP: invoices after ABCD1234-ABCD1234-1", notSigned,
                   "Non-retryable error: " + parseFailed})
            .neverLogs({"Retry *"}),
        AnswerCase("SuccessEmptyBody")
            .fault(answerOnce(invoices, 200, ""))
            .filesError("API error: " + parseFailed)
            .logs({"ERROR: Failed to parse success response: *", "Response body: ", notSigned}),
        AnswerCase("SuccessJsonNotAnObject")
            .fault(answerOnce(invoices, 200, "[\"signed\"]"))
            .filesError("API error: " + parseFailed)
            .logs({"Response body: [\"signed\"]"}),
        AnswerCase("SuccessNull")  // reads as an empty answer: no invoice number, no fiscalisation
            .fault(answerOnce(invoices, 200, "null"))
            .filesError("API error: failed to parse response: the answer carries no invoice number" + checked)
            .logs({"Response body: null", notSigned}),
        AnswerCase("SuccessCutMidway")  // signed, but only the start of the answer arrives
            .fault(cutOnce(invoices, 40))
            .archives()
            .logs({"ERROR: Failed to parse success response: *", "Response body: *", found, archivedFound})
            .neverLogs({"Retry *", "Non-retryable error: *"})
            .signs(1),
        AnswerCase("SuccessWithWrongContentType")
            .fault(answerOnce(invoices, 200, cannedAnswer("CANNED-0001", "Racun\n"), "text/plain"))
            .archives()
            .logs({"Invoice created successfully: CANNED-0001"}),
        AnswerCase("SuccessHugeAnswer")
            .fault(answerOnce(invoices, 200, cannedAnswer("HUGE-0001", std::string(2 << 20, 'x') + "\n")))
            .archives()
            .logs({"Invoice created successfully: HUGE-0001"}),
        AnswerCase("ErrorAnswerCutMidway")
            .fault(answerOnce(invoices, 400, R"({"message":"Inva)"))
            .filesError(R"(API error: API error (HTTP 400): {"message":"Inva)")
            .logs({"API ERROR (HTTP 400): Could not parse error response", R"(Response body: {"message":"Inva)",
                   R"(Non-retryable error: API error (HTTP 400): {"message":"Inva)"}),
        AnswerCase("ServerErrorPageBrokenOffThenAnswer")  // the part that came is used, and retried
            .fault(answerOnce(invoices, 500, "<html><body>Internal error</body></html>", "text/html", 12))
            .archives()
            .logs({"API ERROR (HTTP 500): Could not parse error response", "Response body: <html><body>",
                   "Retry 1/3 after 1s: API error (HTTP 500): <html><body>"})
            .signs(1),
        AnswerCase("StatusNotJson")
            .fault(answerOnce(status, 200, "not json", "text/plain"))
            .filesError("POS terminal not ready: POS terminal not ready (HTTP 200): not json")
            .logs({"POS terminal not ready: POS terminal not ready (HTTP 200): not json"}),
        AnswerCase("StatusCutMidway")
            .fault(cutOnce(status, 5))
            .filesError("POS terminal not ready: POS terminal not ready (HTTP 200): *"),
        AnswerCase("StatusEmptyServiceUnavailable")
            .fault(answerOnce(status, 503, ""))
            .filesError("POS terminal not ready: POS terminal not ready (HTTP 503): ")
            .logs({"POS terminal not ready: POS terminal not ready (HTTP 503): "}),

        // Answers slower than Timeout.
        AnswerCase("SlowSubmission")  // the terminal signs after the agent gave up: found at the second look
            .fault(delayOnce(invoices, 2500))
            .apiLines("Timeout=1\nLateSigningMargin=3\n")
            .archives()
            .logs({"No answer for F0001.INP: request failed: Post \"{url}/api/invoices\": " + timedOut, found,
                   archivedFound})
            .neverLogs({"Retry *", "Non-retryable error: *", notSigned})
            .signs(1),
        AnswerCase("SignedAnswerSlowerThanTimeout")  // signed at once, the answer comes too late
            .fault(slowAnswerOnce(invoices, 2500))
            .apiLines("Timeout=1\n")
            .archives()
            .logs({"No answer for F0001.INP: request failed: Post \"{url}/api/invoices\": " + timedOut, found,
                   archivedFound})
            .neverLogs({"Retry *", "Non-retryable error: *"})
            .signs(1),
        AnswerCase("SlowStatus")
            .fault(delayOnce(status, 2500))
            .apiLines("Timeout=1\n")
            .filesError("POS terminal not ready: status request failed: Get \"{url}/api/status\": " + timedOut)
            .logs({"POS terminal not ready: status request failed: Get \"{url}/api/status\": " + timedOut}),
        AnswerCase("SlowPinUnlockIsNoRefusal")
            .fault(delayOnce(pin, 2500))
            .apiLines("Timeout=1\n")
            .lockedAtStart()
            .filesError("POS terminal not ready: PIN unlock failed: PIN request failed: Post \"{url}/api/pin\": " +
                        timedOut)
            .logs({"POS terminal requires PIN unlock", "Unlocking security element with PIN..."})
            .neverLogs({"PIN unlock failed earlier today*", "PIN ERROR*"}),

        // A terminal that drops out for one request.
        AnswerCase("SubmissionDropped")
            .fault(dropOnce(invoices))
            .filesError("API error: request failed: Post \"{url}/api/invoices\": *" + checked)
            .logs({notSigned, "Non-retryable error: request failed: Post \"{url}/api/invoices\": *"}),
        AnswerCase("AnswerLostAfterSigning")  // signed, then the connection dropped
            .fault(dropOnce(invoices, true))
            .archives()
            .logs({found, archivedFound})
            .neverLogs({"Non-retryable error: *"})
            .signs(1),
        // Redirects stay with the terminal's origin, and a submission follows one at most.
        AnswerCase("RedirectToAnotherOriginIsNotFollowed")
            .fault(redirectOnce(invoices, "{refusing}/api/invoices"))
            .filesError("API error: API error (HTTP 307): ")
            .logs({"Non-retryable error: API error (HTTP 307): "})
            .posts(1),
        AnswerCase("RedirectWithinTheOriginIsFollowedOnce")
            .fault(redirectOnce(invoices, "{url}/api/invoices"))
            .archives()
            .signs(1)
            .posts(2),
        AnswerCase("RedirectLoopIsPostedTwiceAtMost")
            .fault([] {
                Fault f = redirectOnce("/api/invoices", "{url}/api/invoices");
                f.count = 0;  // every answer a redirect back to itself
                return f;
            }())
            .filesError("API error: API error (HTTP 307): ")
            .posts(2),

        // PIN.
        AnswerCase("LockedTerminalIsUnlocked")
            .lockedAtStart()
            .archives()
            .logs({"POS terminal requires PIN unlock", "Unlocking security element with PIN...",
                   "Security element unlocked successfully", "POS terminal ready after PIN unlock: BU-0001"})
            .signs(1),
        AnswerCase("PinDemandedAtSubmission")
            .fault(answerOnce(invoices, 400, kPinDemand))
            .archives()
            .logs({"API ERROR (HTTP 400, Code 1500): PIN code is required", "  Property 'PIN': [1500]",
                   "PIN required - attempting to unlock security element...", "Unlocking security element with PIN...",
                   "Security element unlocked successfully", "PIN unlocked, retrying invoice..."})
            .signs(1),
        AnswerCase("WrongPinAtSubmission")
            .fault(answerOnce(invoices, 400, kPinDemand))
            .pinCode("9999")
            .filesError("PIN unlock failed: PIN unlock failed (HTTP 400): Wrong PIN")
            .logs({"PIN required - attempting to unlock security element...",
                   "PIN ERROR (HTTP 400, Code 2100): Wrong PIN - Will not retry until tomorrow",
                   "Failed to unlock PIN: PIN unlock failed (HTTP 400): Wrong PIN"}),
        // Terminal text of any size: shown cut to 4 KiB with its size; what decides still
        // reads it whole, and an answer too large to read is an unknown outcome.
        AnswerCase("ErrorPageOf8MiBIsShownCutWithItsSize")
            .fault(answerOnce(invoices, 500, "<html>" + std::string(8 << 20, 'x'), "text/html"))
            .apiLines("RetryAttempts=1")
            .filesError("API error: API error (HTTP 500): <html>xxx*... (8388614 bytes in all)*")
            .logs({"Response body: <html>xxx*... (8388614 bytes in all)"}),
        AnswerCase("PinDemandBeyondTheShownPartStillUnlocks")
            .fault(answerOnce(invoices, 400,
                              "{\"message\":\"" + std::string(8000, 'p') +
                                  " PIN code is required\",\"statusCode\":1500}"))
            .archives()
            .logs({"PIN required - attempting to unlock security element...", "PIN unlocked, retrying invoice..."})
            .signs(1),
        AnswerCase("SuccessAnswerOver16MiBIsSettledByTheJournal")
            .fault([] {
                Fault f = answerOnce("/api/invoices", 200,
                                     "{\"invoiceNumber\":\"X\",\"pad\":\"" + std::string(17 << 20, 'y') + "\"}");
                f.afterHandling = true;  // signed, then answered with more than can be read
                return f;
            }())
            // A Timeout far above what reading 17 MiB takes on a slow or sanitized build, so
            // that the size limit, not the time limit, is what ends the read.
            .apiLines("Timeout=120\n")
            .archives()
            .logs({"No answer for F0001.INP: *16 MiB*",
                   "Found F0001.INP in the terminal's journal: invoice *"})
            .signs(1),
        AnswerCase("PinRequestDroppedIsNoRefusal")
            .fault(dropOnce(pin))
            .lockedAtStart()
            .filesError("POS terminal not ready: PIN unlock failed: PIN request failed: Post \"{url}/api/pin\": *")
            .logs({"POS terminal requires PIN unlock"})
            .neverLogs({"PIN unlock failed earlier today*", "PIN ERROR*"}),
    };
}

class AnswerFaults : public FaultSite, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerFaults, FaultyFileIsFiledAndTheNextOneArchived) {
    const AnswerCase& c = GetParam();
    startTerminal();
    startAgent(config(c.api, "", c.pin));
    // A receipt signed first: the agent knows where the terminal's journal stands.
    drop("A0000.INP", kReceipt);
    ASSERT_TRUE(waitFiled("A0000.INP")) << logTail();
    if (c.locked) sim_->lock();
    for (Fault f : c.faults) {
        f.location = expand(f.location);
        sim_->addFault(f);
    }

    const auto posted = [&] {
        int n = 0;
        for (const auto& r : sim_->requests()) n += r.method == "POST" && r.target == "/api/invoices";
        return n;
    };
    const int postedBefore = posted();
    drop("F0001.INP", kReceipt);
    ASSERT_TRUE(waitFiled("F0001.INP")) << logTail();
    if (c.invoicePosts >= 0) {
        EXPECT_EQ(posted() - postedBefore, c.invoicePosts);
    }
    if (c.archived) {
        expectArchivedWhole("F0001.INP");
        expectLine("Successfully processed and archived: F0001.INP");
    } else {
        EXPECT_TRUE(globMatch(expand(c.reason), reason("F0001.INP")))
            << "reason: " << reason("F0001.INP") << "\nexpected: " << expand(c.reason);
        EXPECT_EQ(names(errored("").parent_path()), (std::vector<std::string>{"F0001.INP", "F0001.INP.error.txt"}));
        expectLine("Moved to error: F0001.INP - " + c.reason);
    }
    for (const auto& l : c.lines) expectLine(l);
    for (const auto& l : c.absent) expectNoLine(l);
    // Whatever the terminal sent, what the agent writes stays small.
    EXPECT_LT(fs::file_size(site_.path("agent.log")), 1u << 20);
    EXPECT_LT(fs::file_size(site_.path("status.json")), 64u << 10);
    if (!c.archived) {
        EXPECT_LT(fs::file_size(errored("F0001.INP").string() + ".error.txt"), 8u << 10);
    }

    // Still at work: the next file goes through as usual.
    sim_->clearFaults();
    drop("L0002.INP", kReceipt);
    ASSERT_TRUE(waitFiled("L0002.INP")) << logTail();
    expectArchivedWhole("L0002.INP");

    stopAgent();
    expectFiled({{"A0000.INP", {"archive"}}, {"F0001.INP", {c.archived ? "archive" : "error"}},
                 {"L0002.INP", {"archive"}}});
    expectSigned(c.signedForFault + 2);
}

INSTANTIATE_TEST_SUITE_P(Matrix, AnswerFaults, ::testing::ValuesIn(answerCases()),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// What a hostile inbox holds under a receipt's name: each entry ends where the row says,
// with a reason or a log line that says why, and a clean receipt after it is archived.

struct EntryCase {
    std::string name;                // of the row
    std::string entry;               // its name in the inbox (or the processing folder)
    std::function<void(const fs::path& at, const fs::path& site)> make;  // creates it
    bool beforeStart = false;        // there at start-up (else it arrives while running)
    bool inProcessing = false;       // left in the processing folder by a run that died
    bool archived = false;           // a receipt after all
    std::string reason;              // pattern of the reason file's reason ("" = no reason file)
    std::vector<std::string> lines;  // patterns of log lines that must be there
};

void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

std::vector<EntryCase> entryCases() {
    const auto receiptFile = [](const fs::path& at, const fs::path&) { writeAll(at, kReceipt); };
    const std::string justRight(217 - 4, 'N'), tooLongForRecords(220 - 4, 'N'), tooLongForReason(250 - 4, 'N');
    return {
        {"LinkToAReceiptIsNeverFollowed", "LINK.INP",
         [](const fs::path& at, const fs::path& site) {
             writeAll(site / "elsewhere.INP", kReceipt);
             fs::create_symlink(site / "elsewhere.INP", at);
         },
         false, false, false, "Not a regular file: a link, moved as it is and never followed", {}},
        {"DanglingLink", "DANGLING.INP",
         [](const fs::path& at, const fs::path& site) { fs::create_symlink(site / "nowhere", at); }, false, false,
         false, "Not a regular file: a link, moved as it is and never followed", {}},
        {"Directory", "DIR.INP", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }, false, false,
         false, "Not a regular file: a directory, moved as it is", {}},
        {"Fifo", "FIFO.INP", [](const fs::path& at, const fs::path&) { ::mkfifo(at.c_str(), 0644); }, false, false,
         false, "Not a regular file: a FIFO, socket or device, moved as it is and never read", {}},
        {"Over16MiB", "BIG.INP",
         [](const fs::path& at, const fs::path& site) {
             // Made whole beside the inbox, then moved in: it arrives at its full size.
             writeAll(site / "big.part", kReceipt);
             fs::resize_file(site / "big.part", (16 << 20) + 1);
             fs::rename(site / "big.part", at);
         },
         false, false, false, "File too large: 16777217 bytes, more than the 16 MiB a receipt may have; not read", {}},
        {"LongestNameThatFits", justRight + ".INP", receiptFile, false, false, true, "", {}},
        {"NameTooLongForItsRecords", tooLongForRecords + ".INP", receiptFile, false, false, false,
         "File name too long: 220 bytes, and the records the agent writes beside it need 38 more*", {}},
        {"NameTooLongEvenForItsReasonFile", tooLongForReason + ".INP", receiptFile, false, false, false, "",
         {"Moved to error: " + tooLongForReason + ".INP - File name too long: 250 bytes*",
          "No reason file beside " + tooLongForReason + ".INP in *: its name would be too long"}},
        {"MixedCaseExtensionAtStartUp", "MIXED.Inp", receiptFile, true, false, true, "", {}},
        {"MixedCaseExtensionLeftInProcessing", "CRASH.iNp", receiptFile, true, true, true, "", {}},
    };
}

class EntryFaults : public FaultSite, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(EntryFaults, WhatIsNoReceiptIsFiledUnreadAndTheNextReceiptArchived) {
    const EntryCase& c = GetParam();
    startTerminal();
    const fs::path at = site_.path(c.inProcessing ? "processing" : "inbox") / c.entry;
    if (c.beforeStart) {
        fs::create_directories(at.parent_path());
        c.make(at, site_.dir());
    }
    startAgent(config());
    if (!c.beforeStart) c.make(at, site_.dir());

    ASSERT_TRUE(waitFiled(c.entry)) << logTail();
    const fs::path filed = c.archived ? archived(c.entry) : errored(c.entry);
    std::error_code ec;
    EXPECT_TRUE(fs::exists(fs::symlink_status(filed, ec))) << filed;
    EXPECT_FALSE(fs::exists(fs::symlink_status(at, ec))) << at;
    if (c.archived) {
        expectArchivedWhole(c.entry);
    } else if (!c.reason.empty()) {
        EXPECT_TRUE(globMatch(c.reason, reason(c.entry))) << reason(c.entry);
        expectLine("Moved to error: " + c.entry + " - " + c.reason);
    } else {
        EXPECT_FALSE(fs::exists(filed.string() + ".error.txt", ec));
    }
    for (const auto& l : c.lines) expectLine(l);
    // A link's target is never read, moved or changed.
    if (fs::exists(site_.path("elsewhere.INP"))) {
        EXPECT_EQ(readAll(site_.path("elsewhere.INP")), kReceipt);
    }

    drop("L0002.INP", kReceipt);
    ASSERT_TRUE(waitFiled("L0002.INP")) << logTail();
    expectArchivedWhole("L0002.INP");
    stopAgent();
    EXPECT_EQ(strays(), std::vector<std::string>{});
    expectSigned(c.archived ? 2 : 1);
}

INSTANTIATE_TEST_SUITE_P(Matrix, EntryFaults, ::testing::ValuesIn(entryCases()),
                         [](const auto& info) { return info.param.name; });

// The way a front end hands a receipt over that works on every system: written slowly under
// another name, then renamed into the inbox. It is signed once, whole, with its payment.
TEST_F(FaultSite, AReceiptWrittenSlowlyUnderAnotherNameAndRenamedInIsSignedWhole) {
    startTerminal();
    startAgent(config());
    const fs::path part = site_.path("inbox/W0001.part");
    {
        std::ofstream out(part, std::ios::binary);
        for (const char* line : {"S;Hljeb;1.20;2;;;2;;3870000000017\n", "S;Mlijeko;0.90;1;;;2;;\n",
                                 "S;Sir;4.10;1;;;2;;\n", "T;1\n"}) {
            out << line << std::flush;
            // The agent looks at the inbox meanwhile (the watcher reports each write): the
            // part file is no receipt, whatever it holds so far.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ASSERT_TRUE(sim_->invoices().empty());
        }
    }
    fs::rename(part, site_.path("inbox/W0001.INP"));
    ASSERT_TRUE(waitFiled("W0001.INP")) << logTail();
    expectArchivedWhole("W0001.INP");
    ASSERT_EQ(sim_->invoices().size(), 1u);
    const auto request = sim_->invoices().at(0).request;
    EXPECT_EQ(request.at("items").size(), 3u);
    EXPECT_EQ(request.at("payment").at(0).at("paymentType"), "Card");
    stopAgent();
    EXPECT_TRUE(fs::exists(site_.path("inbox")) && names(site_.path("inbox")).empty());
}

// ---------------------------------------------------------------------------------------
// A terminal that is not there when the agent starts and comes up later.

TEST_F(FaultSite, TerminalDownAtStartFailsFilesUntilItIsUp) {
    RefusingPort down;
    base_ = down.url();
    drop("D0001.INP", kReceipt);  // waiting in the inbox at start
    startAgent(config());
    ASSERT_TRUE(waitFiled("D0001.INP")) << logTail();
    drop("D0002.INP", kReceipt);
    ASSERT_TRUE(waitFiled("D0002.INP")) << logTail();

    const std::string notReady = "POS terminal not ready: status request failed: Get \"" + base_ +
                                 "/api/status\": dial tcp 127.0.0.1:" + std::to_string(down.port()) +
                                 ": connect: connection refused";
    EXPECT_EQ(reason("D0001.INP"), notReady);
    EXPECT_EQ(reason("D0002.INP"), notReady);
    EXPECT_EQ(countLines(notReady), 2) << logTail();
    expectLine("Moved to error: D0002.INP - " + notReady);

    // The terminal comes up on the configured port.
    down.release();
    termsim::Options opt;
    opt.port = down.port();
    startTerminal(opt);
    drop("D0003.INP", kReceipt);
    ASSERT_TRUE(waitFiled("D0003.INP")) << logTail();
    expectArchivedWhole("D0003.INP");
    expectLine("POS terminal ready: BU-0001 (*)");

    stopAgent();
    expectFiled({{"D0001.INP", {"error"}}, {"D0002.INP", {"error"}}, {"D0003.INP", {"archive"}}});
    expectSigned(1);
}

// ---------------------------------------------------------------------------------------
// A flapping terminal: requests fail by turns with a 503 or a dropped connection.

TEST_F(FaultSite, FlappingTerminalFilesEachFileOnceByItsLastAnswer) {
    startTerminal();
    startAgent(config("RetryDelay=0\n"));
    // A receipt signed first: the agent knows where the terminal's journal stands.
    drop("W0000.INP", kReceipt);
    ASSERT_TRUE(waitFiled("W0000.INP")) << logTail();

    // Each endpoint's turns in order ('.' passes the request through, 'b' answers 503 busy,
    // 'd' drops the connection). File by file: W1 status busy | W2 status, invoice dropped,
    // a journal search of two looks, each with a status request | W3 status, invoice busy,
    // one journal look with its status request, invoice | W4 status dropped | W5 status,
    // invoice busy, one journal look, invoice | W6 all well.
    const auto turns = [&](const std::string& endpoint, const std::string& method, std::string_view kinds) {
        for (char k : kinds) {
            Fault f = once(endpoint);
            f.method = method;
            if (k == 'b') {
                f.status = 503;
                f.body = "busy";
                f.contentType = "text/plain";
            }
            f.drop = k == 'd';
            sim_->addFault(f);
        }
    };
    turns("/api/status", "GET", "b.....d");
    turns("/api/invoices", "POST", "db.b.");
    const std::vector<std::string> expected{"error", "error", "archive", "error", "archive", "archive"};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const std::string name = fmt::format("W{:04}.INP", i + 1);
        drop(name, kReceipt);
        ASSERT_TRUE(waitFiled(name)) << logTail();
    }
    EXPECT_EQ(reason("W0001.INP"), "POS terminal not ready: POS terminal not ready (HTTP 503): busy");
    EXPECT_TRUE(globMatch("API error: request failed: Post \"" + base_ +
                              "/api/invoices\": * (the terminal's journal was checked: the invoice was not signed)",
                          reason("W0002.INP")))
        << reason("W0002.INP");
    EXPECT_TRUE(globMatch("POS terminal not ready: status request failed: Get \"" + base_ + "/api/status\": *",
                          reason("W0004.INP")))
        << reason("W0004.INP");
    EXPECT_EQ(countLines("Retry 1/3 after 0s: API error (HTTP 503): busy"), 2) << logTail();
    EXPECT_EQ(countLines("Non-retryable error: request failed: Post *"), 1) << logTail();
    for (const char* name : {"W0003.INP", "W0005.INP", "W0006.INP"}) expectArchivedWhole(name);

    stopAgent();
    Inventory want;
    want["W0000.INP"] = {"archive"};
    for (std::size_t i = 0; i < expected.size(); ++i) want[fmt::format("W{:04}.INP", i + 1)] = {expected[i]};
    expectFiled(want);
    expectSigned(4);
    int posts = 0;
    for (const auto& r : sim_->requests()) posts += r.method == "POST" && r.target == "/api/invoices";
    EXPECT_EQ(posts, 7);
}

// ---------------------------------------------------------------------------------------
// A submission cut off by a crash, with the terminal down at the next start: the file waits
// in processing, nothing is resubmitted, and the journal settles it once the terminal is back.

TEST_F(FaultSite, RecoveryWithTheTerminalDownWaitsAndSettlesOnceItIsBack) {
    startTerminal();
    startAgent(config());
    drop("A0000.INP", kReceipt);
    ASSERT_TRUE(waitFiled("A0000.INP")) << logTail();
    Fault held = slowAnswerOnce("/api/invoices", 60000);  // signed; the answer never comes
    held.method = "POST";
    sim_->addFault(held);
    drop("F0001.INP", kReceipt);
    ASSERT_TRUE(waitUntil([&] { return sim_->invoices().size() == 2; })) << logTail();
    site_.signal(SIGKILL);
    ASSERT_TRUE(site_.wait(std::chrono::seconds(10)).has_value());

    sim_->clearFaults();
    Fault down = once("/api/*");
    down.count = 0;  // until cleared
    down.status = 503;
    down.body = "down";
    down.contentType = "text/plain";
    sim_->addFault(down);
    startAgent(config());
    ASSERT_TRUE(waitLine("Outcome of the submission of F0001.INP unknown, the file waits in the processing directory: *"))
        << logTail();
    expectLine("Keeping F0001.INP in the processing directory: its submission is settled first");
    EXPECT_TRUE(fs::exists(site_.path("processing/F0001.INP")));

    sim_->clearFaults();  // the terminal is back: the next scan settles it, no restart
    ASSERT_TRUE(waitFiled("F0001.INP")) << logTail();
    expectArchivedWhole("F0001.INP");
    expectLine("Found F0001.INP in the terminal's journal: invoice ABCD1234-ABCD1234-2");
    stopAgent();
    expectFiled({{"A0000.INP", {"archive"}}, {"F0001.INP", {"archive"}}});
    expectSigned(2);
}

// ---------------------------------------------------------------------------------------
// Numbers without a counter: a submission whose outcome is unknown cannot be looked up; it
// is filed for the operator at once and never resubmitted.

TEST_F(FaultSite, NumbersWithoutACounterFileAnUnknownOutcomeForTheOperator) {
    termsim::Options opt;
    opt.identity.numberWithCounter = false;
    startTerminal(opt);
    startAgent(config());
    drop("A0000.INP", kReceipt);
    ASSERT_TRUE(waitFiled("A0000.INP")) << logTail();
    sim_->addFault(dropOnce("/api/invoices", true));
    drop("F0001.INP", kReceipt);
    ASSERT_TRUE(waitFiled("F0001.INP")) << logTail();
    EXPECT_TRUE(globMatch("API error: request failed: *; the terminal's invoice numbers carry no counter, so its "
                          "journal cannot be searched: look in the terminal's journal for an invoice of this receipt "
                          "signed after invoice ABCD1234-ABCD1234-* (sent at *) before dropping the file again",
                          reason("F0001.INP")))
        << reason("F0001.INP");
    stopAgent();
    expectFiled({{"A0000.INP", {"archive"}}, {"F0001.INP", {"error"}}});
    expectSigned(2);
}

// ---------------------------------------------------------------------------------------
// A refused PIN: the day's one attempt is spent; a corrected PIN needs a restart (or the
// next day) to be tried.

TEST_F(FaultSite, RefusedPinLocksOutUntilTheNextStart) {
    termsim::Options opt;
    opt.locked = true;
    startTerminal(opt);
    startAgent(config("", "", "9999"));
    drop("P0001.INP", kReceipt);
    ASSERT_TRUE(waitFiled("P0001.INP")) << logTail();
    EXPECT_EQ(reason("P0001.INP"), "POS terminal not ready: PIN unlock failed: PIN unlock failed (HTTP 400): Wrong PIN");
    expectLine("POS terminal requires PIN unlock");
    expectLine("Unlocking security element with PIN...");
    expectLine("PIN ERROR (HTTP 400, Code 2100): Wrong PIN - Will not retry until tomorrow");
    expectLine("POS terminal not ready: PIN unlock failed: PIN unlock failed (HTTP 400): Wrong PIN");

    const std::string lockedOut =
        "POS terminal not ready: PIN unlock failed: PIN unlock failed earlier today, retry tomorrow";
    drop("P0002.INP", kReceipt);
    ASSERT_TRUE(waitFiled("P0002.INP")) << logTail();
    EXPECT_EQ(reason("P0002.INP"), lockedOut);
    expectLine("PIN unlock failed earlier today at *:*:* - not retrying until tomorrow to avoid lockout");

    // The corrected PIN is read, but the refusal of today stands until the agent restarts.
    site_.writeConfig(config());
    ASSERT_TRUE(waitLine("Configuration reloaded successfully")) << logTail();
    drop("P0003.INP", kReceipt);
    ASSERT_TRUE(waitFiled("P0003.INP")) << logTail();
    EXPECT_EQ(reason("P0003.INP"), lockedOut);
    int pinRequests = 0;
    for (const auto& r : sim_->requests()) pinRequests += r.target == "/api/pin";
    EXPECT_EQ(pinRequests, 1);

    stopAgent();
    startAgent(config());
    drop("P0004.INP", kReceipt);
    ASSERT_TRUE(waitFiled("P0004.INP")) << logTail();
    expectArchivedWhole("P0004.INP");
    expectLine("Security element unlocked successfully");
    stopAgent();
    expectFiled({{"P0001.INP", {"error"}}, {"P0002.INP", {"error"}}, {"P0003.INP", {"error"}},
                 {"P0004.INP", {"archive"}}});
    expectSigned(1);
    EXPECT_EQ(log().find("9999"), std::string::npos);
    EXPECT_EQ(log().find(kPin), std::string::npos);
}

// ---------------------------------------------------------------------------------------
// The archive or the error folder cannot take the file: it stays in the processing folder
// and is filed at the next start, once the folder is usable again.

enum class Blocker {
    ReadOnly,      // permissions (not for root, whom they do not stop)
    FileInTheWay,  // a plain file where the dated folder belongs (stops root as well)
};

struct FolderCase {
    std::string name;
    std::string folder;  // "archive" or "error"
    Blocker blocker;
};

void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

class FolderFaults : public FaultSite, public ::testing::WithParamInterface<FolderCase> {
protected:
    void block(const std::string& folder, Blocker how) {
        if (how == Blocker::ReadOnly) {
            makeReadOnly(site_.path(folder));
        } else {
            fs::create_directories(site_.path(folder));
            writeAll(site_.path(folder + "/" + today()), "not a folder");
        }
    }
    void unblock(const std::string& folder, Blocker how) {
        if (how == Blocker::ReadOnly) fs::permissions(site_.path(folder), fs::perms::owner_all, fs::perm_options::add);
        else fs::remove(site_.path(folder + "/" + today()));
    }
};

TEST_P(FolderFaults, FileWaitsInProcessingForTheNextStart) {
    const FolderCase& c = GetParam();
    if (c.blocker == Blocker::ReadOnly && runningAsRoot())
        GTEST_SKIP() << "permissions do not stop root; the FileInTheWay case covers this folder";
    const bool archive = c.folder == "archive";
    // The file that needs the blocked folder, and one that needs the other folder.
    const std::string stuck = archive ? "A0001.INP" : "B0001.INP";
    const std::string other = archive ? "B0002.INP" : "A0002.INP";
    auto content = [](const std::string& name) { return name[0] == 'A' ? kReceipt : kNoItems; };

    startTerminal();
    startAgent(config());
    block(c.folder, c.blocker);

    drop(stuck, content(stuck));
    const std::string failed = archive ? "Failed to archive file: *" : "Failed to move file to error directory: *";
    ASSERT_TRUE(waitLine(failed)) << logTail();
    EXPECT_TRUE(fs::exists(site_.path("processing/" + stuck)));
    expectNoLine("*" + stuck + "*archived*");
    expectNoLine("Moved to error: " + stuck + "*");

    // Still at work with the other folder.
    drop(other, content(other));
    ASSERT_TRUE(waitFiled(other)) << logTail();
    if (archive) EXPECT_EQ(reason(other), "Parse error: no items found in invoice");
    else expectArchivedWhole(other);
    stopAgent();
    expectFiled({{stuck, {"processing"}}, {other, {archive ? "error" : "archive"}}});

    // Mended and started again: the file comes back from the processing folder and is filed.
    unblock(c.folder, c.blocker);
    startAgent(config());
    ASSERT_TRUE(waitFiled(stuck)) << logTail();
    expectLine("Recovering 1 files from processing directory");
    if (archive) {
        expectArchivedWhole(stuck);
        expectLine("Keeping " + stuck + " in the processing directory: its submission is settled first");
        expectLine("Archiving " + stuck + " with the answer saved before the interruption (invoice *)");
        expectLine("Successfully processed and archived: " + stuck);
    } else {
        EXPECT_EQ(reason(stuck), "Parse error: no items found in invoice");
        expectLine("Moved to error: " + stuck + " - Parse error: no items found in invoice");
    }
    stopAgent();
    expectFiled({{stuck, {archive ? "archive" : "error"}}, {other, {archive ? "error" : "archive"}}});
    // The answer saved at the first signing finishes the filing: signed once.
    expectSigned(1);
}

INSTANTIATE_TEST_SUITE_P(Matrix, FolderFaults,
                         ::testing::Values(FolderCase{"ArchiveReadOnly", "archive", Blocker::ReadOnly},
                                           FolderCase{"ArchiveBlockedByFile", "archive", Blocker::FileInTheWay},
                                           FolderCase{"ErrorReadOnly", "error", Blocker::ReadOnly},
                                           FolderCase{"ErrorBlockedByFile", "error", Blocker::FileInTheWay}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// status.json cannot be written: nothing is logged about it and files go on being filed.

class StatusFaults : public FaultSite, public ::testing::WithParamInterface<Blocker> {};

TEST_P(StatusFaults, ProcessingGoesOnWithoutAWord) {
    const Blocker how = GetParam();
    if (how == Blocker::ReadOnly && runningAsRoot())
        GTEST_SKIP() << "permissions do not stop root; the FileInTheWay case covers the status file";
    startTerminal();
    startAgent(config());
    ASSERT_TRUE(waitUntil([&] { return site_.file("status.json").find("\"running\"") != std::string::npos; }));
    const std::string before = site_.file("status.json");

    const fs::path status = site_.path("status.json");
    if (how == Blocker::ReadOnly) {
        makeReadOnly(site_.dir());
    } else {
        // A folder under the file's name; the writer may replace the file meanwhile, so again.
        ASSERT_TRUE(waitUntil([&] {
            std::error_code ec;
            fs::remove(status, ec);
            fs::create_directory(status, ec);
            return fs::is_directory(status);
        }));
    }
    const std::size_t linesBefore = lines().size();

    drop("S0001.INP", kReceipt);
    ASSERT_TRUE(waitFiled("S0001.INP")) << logTail();
    expectArchivedWhole("S0001.INP");
    if (how == Blocker::ReadOnly) {
        EXPECT_EQ(site_.file("status.json"), before);
    }
    const auto after = lines();
    const std::vector<std::string> added(after.begin() + static_cast<std::ptrdiff_t>(linesBefore), after.end());
    for (const auto& l : added) {
        EXPECT_EQ(l.find("status"), std::string::npos) << l;
        EXPECT_EQ(l.find("Failed"), std::string::npos) << l;
    }

    // Writable again: the next write shows everything that happened meanwhile.
    if (how == Blocker::ReadOnly) fs::permissions(site_.dir(), fs::perms::owner_all, fs::perm_options::add);
    else fs::remove(status);
    drop("S0002.INP", kReceipt);
    ASSERT_TRUE(waitFiled("S0002.INP")) << logTail();
    ASSERT_TRUE(waitUntil([&] { return site_.file("status.json").find("\"files_processed\": 2") != std::string::npos; }))
        << site_.file("status.json");
    EXPECT_NE(site_.file("status.json").find("\"last_processed\": \"S0002.INP\""), std::string::npos);
    stopAgent();
    EXPECT_NE(site_.file("status.json").find("\"stopped\""), std::string::npos);
    expectFiled({{"S0001.INP", {"archive"}}, {"S0002.INP", {"archive"}}});
}

INSTANTIATE_TEST_SUITE_P(Matrix, StatusFaults, ::testing::Values(Blocker::ReadOnly, Blocker::FileInTheWay),
                         [](const auto& info) {
                             return std::string(info.param == Blocker::ReadOnly ? "FolderReadOnly" : "FolderInTheWay");
                         });

// ---------------------------------------------------------------------------------------
// config.ini deleted or spoiled while the agent runs: the settings in force stay, files go
// on being filed with them, and a mended file is read again.

struct ConfigCase {
    std::string name;
    std::optional<std::string> content;  // none: the file is deleted
    std::string line;                    // what the agent logs; empty: nothing
};

void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

class ConfigFaults : public FaultSite, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(ConfigFaults, OldSettingsStayUntilTheFileIsMended) {
    const ConfigCase& c = GetParam();
    startTerminal();
    startAgent(config("", "[Invoice]\nDefaultCashier=Ana\n"));

    if (c.content) {
        const int failures = countLines("Failed to reload configuration: *");
        site_.writeConfig(*c.content);
        ASSERT_TRUE(waitLine(c.line)) << logTail();
        EXPECT_GT(countLines("Failed to reload configuration: *"), failures);
    } else {
        fs::remove(site_.path("config.ini"));
    }
    drop("C0001.INP", kReceipt);
    ASSERT_TRUE(waitFiled("C0001.INP")) << logTail();
    expectArchivedWhole("C0001.INP");
    expectNoLine("Configuration reloaded successfully");
    if (!c.content) expectNoLine("Configuration file changed, reloading...");

    site_.writeConfig(config("", "[Invoice]\nDefaultCashier=Marija\n"));
    ASSERT_TRUE(waitLine("Configuration reloaded successfully")) << logTail();
    drop("C0002.INP", kReceipt);
    ASSERT_TRUE(waitFiled("C0002.INP")) << logTail();
    expectArchivedWhole("C0002.INP");

    auto inv = sim_->invoices();
    ASSERT_EQ(inv.size(), 2u);
    EXPECT_EQ(inv[0].request["cashier"], "Ana");
    EXPECT_EQ(inv[1].request["cashier"], "Marija");
    stopAgent();
    expectFiled({{"C0001.INP", {"archive"}}, {"C0002.INP", {"archive"}}});
}

INSTANTIATE_TEST_SUITE_P(
    Matrix, ConfigFaults,
    ::testing::Values(ConfigCase{"Deleted", std::nullopt, ""},
                      ConfigCase{"Emptied", "", "Failed to reload configuration: missing required configuration fields"},
                      ConfigCase{"UnclosedSection", "[Paths\nWatchDir=x\n",
                                 "Failed to reload configuration: unclosed section: [Paths"},
                      ConfigCase{"Garbage", "\x01\x02 garbage\n",
                                 "Failed to reload configuration: key-value delimiter not found: \x01\x02 garbage"},
                      ConfigCase{"TokenRemoved", "[Paths]\nWatchDir=inbox\n[API]\nTimeout=5\n",
                                 "Failed to reload configuration: missing required configuration fields"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kvx::e2e
