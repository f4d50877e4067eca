// Operator commands driven end to end: the built executable against the stand-in terminal
// running in this process, with the whole console dialogue, the saved files and the log
// compared after masking what varies between runs (temp paths, ports, times, numbers).
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>

#include "commands/builtin_invoice.h"
#include "config/config.h"
#include "e2e/harness.h"
#include "terminal-sim/sim.h"
#include "terminal/records.h"
#include "terminal/test_invoice.h"

namespace kvx::e2e {
namespace {

// Longer than fourteen characters, so maskToken shows its first ten and last four; the expected
// texts below contain that masked form.
constexpr const char* kCommandsToken = "secret-token-1234567890";
// Port 1 is privileged and unused: connections to it are refused at once.
constexpr const char* kClosedTerminal = "http://127.0.0.1:1";

/// Terminal settings: the token it requires (ours when empty) and whether it starts locked.
termsim::Options terminalOptions(std::string token = "", bool locked = false) {
    termsim::Options options;
    // An empty argument selects the token that configText writes, so requests are accepted unless
    // a case names another one.
    options.token = token.empty() ? kCommandsToken : std::move(token);
    options.locked = locked;
    return options;
}

// A fatal assertion cannot be used in a function that returns a value, so a failed start is
// recorded with its error text and the test carries on.
std::unique_ptr<termsim::TerminalSim> startTerminal(termsim::Options options = terminalOptions()) {
    auto sim = std::make_unique<termsim::TerminalSim>(options);
    std::string error;
    EXPECT_TRUE(sim->start(&error)) << error;
    return sim;
}

/// A configuration with the four working directories beside the executable, the log in
/// agent.log only (so standard output holds the dialogue alone) and extra lines per section.
std::string configText(const std::string& endpoint, const std::string& api = "", const std::string& test = "") {
    // The extra lines go at the end of [API] and at the start of [Test], so they must belong to
    // those sections. Each must end in a newline: "PINCode=1234" without one would run into the
    // "[Test]" header.
    return "[Paths]\nWatchDir=inbox\nArchiveDir=archive\nErrorDir=error\nProcessingDir=processing\n"
           "[API]\nEndpoint=" + endpoint + "\nBearerToken=" + kCommandsToken + "\nTimeout=10\n" + api +
           "[Test]\n" + test + "[Logging]\nFilePath=agent.log\nConsole=false\n";
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    // An empty search text matches at every position, so the loop below would never end.
    if (from.empty()) return;
    // The search resumes behind the inserted text, so a replacement that contains the searched
    // text is not replaced again.
    for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
}

/// The text with the run's variable parts replaced by names in angle brackets.
std::string masked(std::string text, const Site& site, const std::string& terminal,
                   const termsim::TerminalSim* sim = nullptr) {
    // The order counts: the terminal's address must already read <TERMINAL> when the loop over the
    // lines looks for refused connections.
    replaceAll(text, site.dir().string(), "<DIR>");
    replaceAll(text, terminal, "<TERMINAL>");
    // Numbers and counters are known only from the invoices the terminal has signed, so without a
    // terminal they stay in the text as they are.
    if (sim) {
        for (const auto& inv : sim->invoices()) {
            replaceAll(text, inv.invoiceNumber, "<NUMBER>");
            replaceAll(text, inv.response["invoiceCounter"].get<std::string>(), "<COUNTER>");
        }
    }
    // Dry-run invoice numbers carry the time: "DRYRUN-YYYYMMDD-HHMMSS".
    constexpr std::string_view kDryRun = "DRYRUN-";
    // Moving on by one character leaves the prefix in place and still ends the loop, as each
    // search starts behind the previous match.
    for (std::size_t pos = text.find(kDryRun); pos != std::string::npos; pos = text.find(kDryRun, pos + 1)) {
        const std::size_t at = pos + kDryRun.size();
        // The time takes 8 + 1 + 6 = 15 characters. The length check keeps the index in range, and
        // the dash at offset 8 tells a time from other text behind the prefix.
        if (text.size() >= at + 15 && text[at + 8] == '-') text.replace(at, 15, "<TIME>");
    }
    // The client's own words for a refused connection, after the quoted URL.
    std::istringstream in(text);
    // Works line by line because the wording of a refused connection runs to the end of its line.
    std::string line, out;
    while (std::getline(in, line)) {
        const std::size_t url = line.find("<TERMINAL>");
        // Finds the quote that closes the URL. Without a URL on the line the result stays npos, so
        // the line is kept whole.
        const std::size_t cause = url == std::string::npos ? url : line.find("\": ", url);
        // Requires the words "connection refused" behind the URL, so another cause, such as an
        // invalid port, stays readable and is compared word for word.
        if (cause != std::string::npos && line.find("connection refused", cause) != std::string::npos)
            line = line.substr(0, cause) + "\": <REFUSED>";
        out += line + "\n";
    }
    // The loop gives each line a newline, even a last one that had none; that one is taken off
    // again. Empty text yields no lines, and pop_back on an empty string would be undefined, hence
    // the first condition.
    if (!text.empty() && text.back() != '\n') out.pop_back();
    text = out;
    return text;
}

// The stamps come off before the masking, so an expected log is just its messages, one per line.
std::string logOf(const Site& site, const std::string& terminal, const termsim::TerminalSim* sim = nullptr) {
    return masked(stripStamps(site.file("agent.log")), site, terminal, sim);
}

// ---------------------------------------------------------------------------------------
// test

/// The dialogue up to the API connection test, for a site whose directories are missing.
std::string testHead(const std::string& invoiceType = "Normal") {
    // Expects [CREATING] for all four directories, which holds for a new site on its first run
    // only. The request ID is empty and the types are the defaults, as configText sets none of
    // them.
    return "=== Tellmar Connection Test ===\n"
           "Version: 1.0.11\n"
           "Config file: <DIR>/config.ini\n"
           "\n"
           "1. Configuration Check:\n"
           "   API Endpoint: <TERMINAL>/api/invoices\n"
           "   Bearer Token: secret-tok...7890\n"
           "   Request ID: \n"
           "   Invoice Type: " + invoiceType + "\n"
           "   Transaction Type: Sale\n"
           "   Payment Type: Cash\n"
           "\n"
           "2. Directory Access Check:\n"
           "   Watch Dir: inbox [CREATING]\n"
           "   Archive Dir: archive [CREATING]\n"
           "   Error Dir: error [CREATING]\n"
           "   Processing Dir: processing [CREATING]\n"
           "\n"
           "3. API Connection Test:\n";
}

/// The JSON text of an invoice as it goes to the terminal (the error in angle brackets).
std::string jsonText(const InvoiceRequest& invoice) {
    // kBuiltinInvoice calls this during static initialisation, when no test is running that an
    // assertion could fail. An error is therefore returned as text and turns up later in the
    // comparisons.
    auto text = toJsonText(invoice);
    return text.ok() ? *text : "<" + text.error().text() + ">";
}

// The built-in test invoice as it goes to the terminal, with the settings the sites here
// leave at their defaults.
const std::string kBuiltinInvoice = jsonText(builtinTestInvoice(Config{}));

/// The invoice block as the dialogue shows it: three spaces before every line.
std::string block(const std::string& json) {
    // The first line gets its three spaces from the literal, the later ones from
    // indentContinuation.
    return "   Test Invoice:\n   " + indentContinuation(json, "   ") + "\n\n";
}

// Starts in the middle of a line, since it follows either "Sending test request... " or, after an
// unlock, "Retrying test request... ". The total is that of the built-in invoice; a test with
// another total must replace it.
const std::string kSignedTail =
    "SUCCESS\n"
    "   Invoice Number: <NUMBER>\n"
    "   Invoice Counter: <COUNTER>\n"
    "   Total Amount: 100.00\n"
    "   MRC: 01-0001-KVX-SIM-0001\n"
    "   Server Message: Success\n"
    "\n"
    "   Full response saved to: <DIR>/test_response.json\n"
    "\n"
    "=== Test Complete ===\n";

// The error lines come from sendToAPI, which writes to the console while the "Sending" line is
// still open; its leading newline ends that line. The brackets around 1500 are those of a
// formatted list. The text stops in mid-line so that a case can append "OK" or "FAILED".
const std::string kPinDemanded =
    "   Sending test request... \n"
    "❌ API ERROR (HTTP 400): PIN code is required\n"
    "   - Property 'PIN': [1500]\n"
    "PIN required\n"
    "   Unlocking security element... ";

/// While it lives, new temporary folders (the sites') lie in one whose name holds `part`.
class TempFoldersInside {
public:
    explicit TempFoldersInside(const std::string& part) : parent_(base_.path() / ("tmp-" + part)) {
        // The folder must exist before TMPDIR names it, or temporary folders could not be created
        // inside it.
        std::filesystem::create_directories(parent_);
        // Copied into a string at once, because the setenv call that follows may invalidate the
        // pointer getenv returned.
        if (const char* old = std::getenv("TMPDIR")) old_ = old;
        ::setenv("TMPDIR", parent_.c_str(), 1);
    }
    // Runs before base_ is destroyed, so TMPDIR stops naming the folder while it is still there.
    // Without the restoration, later tests would go on using it.
    ~TempFoldersInside() {
        if (old_)
            ::setenv("TMPDIR", old_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

private:
    // Must stay declared before parent_: members are initialised in order of declaration, and
    // parent_ is built from the path of base_.
    kvx::testing::TempDir base_;
    std::filesystem::path parent_;
    // Empty when TMPDIR was not set, so that the destructor can unset it again instead of leaving
    // an empty value.
    std::optional<std::string> old_;
};

// Each case gets its own terminal and site, runs the command once and compares the dialogue, the
// log, the directories and the saved answer. The folder object comes first, because a site picks
// up TMPDIR when it is created.
TEST(TestCommand, Outcomes) {
    // The sites lie in a folder whose name holds the PIN that the terminal refuses, as a
    // random temporary name or port now and then does.
    TempFoldersInside pinInPaths("9999");
    struct Case {
        const char* name;
        termsim::Options terminal;
        // When false, the configuration points at kClosedTerminal; the terminal of the case is
        // started all the same but gets no request.
        bool reachable;
        std::string api, test;  // extra configuration lines
        std::string out;        // after the head and the invoice block
        std::string log;
        enum { Nothing, SignedAnswer, DryRunAnswer } saved;  // in test_response.json
    };
    // The command sendToAPI prints in a dry run. The token is masked, the RequestId header is
    // absent because none is configured, and the body appears unchanged because the built-in
    // invoice holds no single quote to escape.
    const std::string curl =
        "curl -X POST \\\n"
        "  '<TERMINAL>/api/invoices' \\\n"
        "  -H 'Authorization: Bearer secret-tok...7890' \\\n"
        "  -H 'Content-Type: application/json' \\\n"
        "  -d '" + kBuiltinInvoice + "'";
    // sendToAPI logs an error that the terminal answers, but returns from a refused connection
    // before any log line, so the unreachable case expects an empty log. A locked terminal answers
    // the first request with a demand for the PIN; an accepted PIN leads to a second request, a
    // refused one ends the dialogue without the closing line.
    const Case cases[] = {
        {"signed", terminalOptions(), true, "", "",
         "   Sending test request... " + kSignedTail,
         "Invoice created successfully: <NUMBER>\n", Case::SignedAnswer},
        {"token refused", terminalOptions("another-token-0000000000"), true, "", "",
         "   Sending test request... \n"
         "❌ API ERROR (HTTP 401): Invalid or missing bearer token\n"
         "FAILED\n"
         "   Error: API error (HTTP 401): Invalid or missing bearer token\n"
         "\n=== Test Complete ===\n",
         "API ERROR (HTTP 401, Code 1401): Invalid or missing bearer token\n", Case::Nothing},
        {"terminal unreachable", terminalOptions(), false, "", "",
         "   Sending test request... FAILED\n"
         "   Error: request failed: Post \"<TERMINAL>/api/invoices\": <REFUSED>\n"
         "\n=== Test Complete ===\n",
         "", Case::Nothing},
        {"PIN demanded and accepted", terminalOptions("", true), true, "PINCode=1234\n", "",
         kPinDemanded + "OK\n   Retrying test request... " + kSignedTail,
         "API ERROR (HTTP 400, Code 1500): PIN code is required\n"
         "  Property 'PIN': [1500]\n"
         "Unlocking security element with PIN...\n"
         "Security element unlocked successfully\n"
         "Invoice created successfully: <NUMBER>\n", Case::SignedAnswer},
        {"PIN demanded and refused", terminalOptions("", true), true, "PINCode=9999\n", "",
         kPinDemanded + "FAILED\n   PIN unlock error: PIN unlock failed (HTTP 400): Wrong PIN\n",
         "API ERROR (HTTP 400, Code 1500): PIN code is required\n"
         "  Property 'PIN': [1500]\n"
         "Unlocking security element with PIN...\n"
         "PIN ERROR (HTTP 400, Code 2100): Wrong PIN - Will not retry until tomorrow\n", Case::Nothing},
        {"dry run", terminalOptions(), true, "", "DryRun=true\n",
         "   Sending test request... \n"
         "=== DRY RUN MODE ===\n" + curl + "\n===================\n\n"
         "SUCCESS\n"
         "   Invoice Number: DRYRUN-<TIME>\n"
         "   Invoice Counter: 999/999ПП\n"
         "   Total Amount: 0.00\n"
         "   MRC: 00-0000-DRYRUN\n"
         "   Server Message: DRY RUN - No actual API call made\n"
         "\n"
         "   Full response saved to: <DIR>/test_response.json\n"
         "\n=== Test Complete ===\n",
         "DRY RUN - Would execute:\n" + curl + "\n", Case::DryRunAnswer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sim = startTerminal(c.terminal);
        // The same text goes into the configuration and into the masking, so both kinds of address
        // read <TERMINAL> in the output.
        const std::string terminal = c.reachable ? sim->baseUrl() : kClosedTerminal;
        Site site;
        site.writeConfig(configText(terminal + "/api/invoices", c.api, c.test));
        // The exit code is 0 for the failing outcomes too; the dialogue and the log alone tell
        // them apart.
        ASSERT_EQ(site.run({"test"}), 0);

        // The terminal is passed along so that the numbers it has just signed are masked; this
        // must therefore come after the run.
        EXPECT_EQ(masked(site.out(), site, terminal, sim.get()), testHead() + block(kBuiltinInvoice) + c.out);
        EXPECT_EQ(logOf(site, terminal, sim.get()), c.log);
        EXPECT_EQ(site.err(), "");
        // The head announced these as being created; here they must really exist in the site's
        // folder.
        for (auto d : {"inbox", "archive", "error", "processing"})
            EXPECT_TRUE(std::filesystem::is_directory(site.path(d))) << d;
        EXPECT_FALSE(std::filesystem::exists(site.path("status.json")));
        // The PIN travels only in the body of the PIN request. It is looked for once the
        // run's paths, port, numbers and times are masked, as any of them may hold its digits.
        EXPECT_EQ(masked(site.out(), site, terminal, sim.get()).find("9999"), std::string::npos);
        EXPECT_EQ(logOf(site, terminal, sim.get()).find("9999"), std::string::npos);

        if (c.saved == Case::SignedAnswer) {
            // Fatal, because back() on an empty list is undefined.
            ASSERT_FALSE(sim->invoices().empty());
            // The last signed invoice is the one whose answer was saved. In the PIN case this is
            // the repeated request, and its body must equal that of the first attempt.
            const termsim::SignedInvoice signed_ = sim->invoices().back();
            EXPECT_EQ(signed_.requestBody, kBuiltinInvoice);
            // Dumped as the terminal sends it, bytes it cannot encode replaced.
            auto answer = decode<InvoiceResponse>(
                signed_.response.dump(-1, ' ', false, termsim::Json::error_handler_t::replace));
            ASSERT_TRUE(answer) << answer.error().text();
            // The saved file is the decoded record written out again, not the bytes received, so
            // the expected text goes through the same decoding and toJsonText.
            auto expected = toJsonText(*answer);
            ASSERT_TRUE(expected);
            EXPECT_EQ(site.file("test_response.json"), *expected);
        } else if (c.saved == Case::DryRunAnswer) {
            // Its content is checked on its own below; nothing reached the terminal.
            EXPECT_TRUE(std::filesystem::exists(site.path("test_response.json")));
            // An empty list shows that the dry run returned before sending anything, even though
            // the terminal was there to answer.
            EXPECT_TRUE(sim->requests().empty());
        } else {
            EXPECT_FALSE(std::filesystem::exists(site.path("test_response.json")));
        }
    }
}

// The made-up answer is saved as a full record: strings that dryRunResponse leaves alone appear
// empty, numbers as 0 and the unset tax lines as null. No terminal is passed to the masking, since
// nothing was signed; the time in the number is masked by its shape.
TEST(TestCommand, DryRunSavesTheMadeUpAnswer) {
    auto sim = startTerminal();
    Site site;
    site.writeConfig(configText(sim->baseUrl() + "/api/invoices", "", "DryRun=true\n"));
    ASSERT_EQ(site.run({"test"}), 0);
    EXPECT_EQ(masked(site.file("test_response.json"), site, sim->baseUrl()),
              "{\n"
              "  \"address\": \"\",\n"
              "  \"businessName\": \"\",\n"
              "  \"district\": \"\",\n"
              "  \"encryptedInternalData\": \"\",\n"
              "  \"invoiceCounter\": \"999/999ПП\",\n"
              "  \"invoiceCounterExtension\": \"\",\n"
              "  \"invoiceNumber\": \"DRYRUN-<TIME>\",\n"
              "  \"journal\": \"=== DRY RUN MODE ===\\nNo actual receipt generated\\n\",\n"
              "  \"locationName\": \"\",\n"
              "  \"messages\": \"DRY RUN - No actual API call made\",\n"
              "  \"mrc\": \"00-0000-DRYRUN\",\n"
              "  \"requestedBy\": \"\",\n"
              "  \"sdcDateTime\": \"\",\n"
              "  \"signature\": \"\",\n"
              "  \"signedBy\": \"\",\n"
              "  \"taxGroupRevision\": 0,\n"
              "  \"taxItems\": null,\n"
              "  \"tin\": \"\",\n"
              "  \"totalAmount\": 0,\n"
              "  \"totalCounter\": 0,\n"
              "  \"transactionTypeCounter\": 0,\n"
              "  \"verificationQRCode\": \"\",\n"
              "  \"verificationUrl\": \"\",\n"
              "  \"invoiceImagePngBase64\": \"\",\n"
              "  \"invoiceImagePdfBase64\": \"\",\n"
              "  \"invoiceImageHtml\": \"\"\n"
              "}");
}

// The first run creates the directories, so only the second can report them as [OK]. The
// configuration names no invoice type: TestMode=true alone turns "Normal" into "Training", in the
// dialogue and in the invoice sent.
TEST(TestCommand, SecondRunFindsTheDirectories) {
    auto sim = startTerminal();
    Site site;
    site.writeConfig(configText(sim->baseUrl() + "/api/invoices", "", "TestMode=true\n"));
    ASSERT_EQ(site.run({"test"}), 0);
    ASSERT_EQ(site.run({"test"}), 0);
    const std::string out = masked(site.out(), site, sim->baseUrl());
    EXPECT_NE(out.find("   Invoice Type: Training\n"), std::string::npos);
    EXPECT_NE(out.find("2. Directory Access Check:\n"
                       "   Watch Dir: inbox [OK]\n"
                       "   Archive Dir: archive [OK]\n"
                       "   Error Dir: error [OK]\n"
                       "   Processing Dir: processing [OK]\n\n"),
              std::string::npos)
        << out;
    // One invoice for each run; the size is checked first because back() needs an entry.
    ASSERT_EQ(sim->invoices().size(), 2u);
    EXPECT_EQ(sim->invoices().back().request["invoiceType"], "Training");
}

// Keys in the file replace those of the built-in invoice, even inside its first item, and the
// others remain. The line thus keeps its gtin, label and unit price, and the payment stays at 100.
TEST(TestCommand, TestInvoiceFileOverlaysTheBuiltInInvoice) {
    auto sim = startTerminal();
    Site site;
    site.writeConfig(configText(sim->baseUrl() + "/api/invoices", "", "TestInvoiceFile=invoice.json\n"));
    writeAll(site.path("invoice.json"),
             R"({"invoiceRequest": {"cashier": "Marko", "items": [{"name": "Kafa <espresso>", "quantity": 1, "totalAmount": 50}]}})");
    ASSERT_EQ(site.run({"test"}), 0);

    InvoiceRequest overlaid = builtinTestInvoice(Config{});
    overlaid.invoiceRequest.cashier = "Marko";
    // Refers into overlaid, so the assignments below change the expected invoice itself. The
    // access is valid because builtinTestInvoice fills the item list.
    Item& item = overlaid.invoiceRequest.items->front();
    item.name = "Kafa <espresso>";
    item.quantity = 1;
    item.totalAmount = 50;
    const std::string sent = jsonText(overlaid);
    EXPECT_NE(sent.find("\"name\": \"Kafa \\u003cespresso\\u003e\",\n"), std::string::npos) << sent;
    std::string tail = kSignedTail;
    // The terminal's total follows the item, now 50, and not the payment, which is still 100.
    replaceAll(tail, "100.00", "50.00");
    EXPECT_EQ(masked(site.out(), site, sim->baseUrl(), sim.get()),
              testHead() + "   Loaded test invoice from: invoice.json\n" + block(sent) +
                  "   Sending test request... " + tail);
    ASSERT_EQ(sim->invoices().size(), 1u);
    EXPECT_EQ(sim->invoices()[0].requestBody, sent);
}

// A file that cannot be used does not stop the command: an invoice is still sent, with "Agent" as
// the default cashier. In the last row the number 7 does not fit buyerId, so the built-in buyer
// stays, yet "Marko" is taken over; even this partial use is not reported as loaded.
TEST(TestCommand, UnusableTestInvoiceFilesAreNotReportedAsLoaded) {
    struct Case {
        const char* name;
        const char* content;  // nullptr: no such file
        const char* cashier;  // as sent
    } const cases[] = {
        {"missing file", nullptr, "Agent"},
        {"not JSON", "{\"invoiceRequest\": {", "Agent"},
        {"only null", "null", "Agent"},
        {"wrong kind keeps that key", R"({"invoiceRequest": {"cashier": "Marko", "buyerId": 7}})", "Marko"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sim = startTerminal();
        Site site;
        site.writeConfig(configText(sim->baseUrl() + "/api/invoices", "", "TestInvoiceFile=invoice.json\n"));
        // For the missing file the configuration still names invoice.json, but nothing is written
        // there.
        if (c.content) writeAll(site.path("invoice.json"), c.content);
        ASSERT_EQ(site.run({"test"}), 0);
        EXPECT_EQ(site.out().find("Loaded test invoice"), std::string::npos);
        // Fatal, because the checks below index the first invoice.
        ASSERT_EQ(sim->invoices().size(), 1u);
        EXPECT_EQ(sim->invoices()[0].request["cashier"], c.cashier);
        EXPECT_EQ(sim->invoices()[0].request["buyerId"], "TEST123456");
    }
}

// ---------------------------------------------------------------------------------------
// status, settings, attention

struct QueryCase {
    const char* name;
    const char* command;
    // An answer forced on the terminal; without a value it answers by itself.
    std::optional<termsim::Fault> fault;
    // WrongToken makes the terminal demand another token, Closed names a port that refuses
    // connections, and BadEndpoint has a port that is no number, so the request fails before
    // anything is sent.
    enum { Terminal, WrongToken, Closed, BadEndpoint } target = Terminal;
    std::string out;
    std::string log;
    // Null for attention, which has no saved file to check.
    const char* file = nullptr;            // the command's saved file
    std::optional<std::string> saved = {};  // its content afterwards; nothing: left alone
};

// Forces a status and a body on one endpoint; the other fields of the fault keep their defaults.
termsim::Fault answer(const char* endpoint, int status, std::string body) {
    termsim::Fault f;
    f.endpoint = endpoint;
    f.status = status;
    f.body = std::move(body);
    return f;
}

// The configured endpoint ends in /api/invoices, so the address shown here also checks that the
// query path replaces the invoice path. As plain pointers, the three heads must be made a
// std::string before text is added with +.
const char* kStatusHead =
    "=== Tellmar - POS Terminal Status ===\n"
    "Version: 1.0.11\n"
    "Endpoint: <TERMINAL>/api/status\n"
    "\n";
const char* kSettingsHead =
    "=== Tellmar - Settings ===\n"
    "Version: 1.0.11\n"
    "Endpoint: <TERMINAL>/api/settings\n"
    "\n";
const char* kAttentionHead =
    "=== Tellmar - Attention Check ===\n"
    "Version: 1.0.11\n"
    "Endpoint: <TERMINAL>/api/attention\n"
    "\n";

// The expected form of the first status answer: keys sorted at every depth, arrays in their given
// order, 2.50 and 100.0 shortened to 2.5 and 100, and the characters <&> escaped. Keys sort by
// byte, so "Ünicode", whose first byte lies above ASCII, comes after "uid". Empty objects and
// arrays stay on one line.
const std::string kStatusSorted =
    "{\n"
    "  \"empty\": {},\n"
    "  \"gsc\": [\n"
    "    \"0000\",\n"
    "    1300,\n"
    "    2.5\n"
    "  ],\n"
    "  \"nested\": {\n"
    "    \"a\": [\n"
    "      {\n"
    "        \"b\": 100,\n"
    "        \"y\": \"\\u003c\\u0026\\u003e\"\n"
    "      }\n"
    "    ],\n"
    "    \"e\": [],\n"
    "    \"z\": 1.5\n"
    "  },\n"
    "  \"sdcDateTime\": \"2025-03-07T14:05:09.042+01:00\",\n"
    "  \"uid\": \"ABCD1234\",\n"
    "  \"Ünicode\": \"Ж\"\n"
    "}";

// Capital letters sort before small ones in byte order, so "B" precedes "apiKey". A null value is
// kept as a key of its own.
const std::string kSettingsSorted =
    "{\n"
    "  \"B\": [\n"
    "    {\n"
    "      \"a\": [],\n"
    "      \"z\": 1\n"
    "    }\n"
    "  ],\n"
    "  \"apiKey\": null,\n"
    "  \"language\": \"sr-Cyrl-BA\",\n"
    "  \"printer\": {\n"
    "    \"enabled\": true,\n"
    "    \"name\": \"POS-58\",\n"
    "    \"paperWidth\": 58\n"
    "  }\n"
    "}";

// Compact because the body of a refused query is shown as it came, not sorted and indented like a
// successful answer.
const std::string kUnauthorized = R"({"message":"Invalid or missing bearer token","statusCode":1401})";

TEST(QueryCommands, Outcomes) {
    // A body that breaks off counts as a failed read, whatever its status: the dialogue shows the
    // error, the log stays empty and the saved file is left alone.
    termsim::Fault truncated;
    truncated.endpoint = "/api/status";
    truncated.truncateAt = 5;
    // Only a successful answer that is a JSON object replaces the saved file; an array is shown
    // raw and not saved. An HTTP error still prints the closing line, while a request that failed
    // to be made, to connect or to be read ends without it. For an empty error body, settings
    // prints an empty "Response: " and attention leaves that line out.
    const QueryCase cases[] = {
        {"status re-written and saved", "status",
         answer("/api/status", 200,
                R"({"uid":"ABCD1234","gsc":["0000",1300,2.50],"sdcDateTime":"2025-03-07T14:05:09.042+01:00",)"
                R"("nested":{"z":1.50,"a":[{"y":"<&>","b":100.0}],"e":[]},"Ünicode":"Ж","empty":{}})"),
         QueryCase::Terminal,
         std::string(kStatusHead) + "Retrieving POS terminal status... ✅ SUCCESS\n\n"
             "POS Terminal Status:\n" + kStatusSorted + "\n"
             "\n--- Key Status Information ---\n"
             "  SDC DateTime: 2025-03-07T14:05:09.042+01:00\n"
             "  UID (Security Element): ABCD1234\n"
             "  GSC Status Codes: [0000 1300 2.5]\n"
             "\n✓ Status saved to: <DIR>/pos_status.json\n"
             "\n=== Status Complete ===\n",
         "Status retrieved successfully and saved to <DIR>/pos_status.json\n", "pos_status.json", kStatusSorted},
        {"status facts of the wrong kind are passed over", "status", answer("/api/status", 200, R"({"uid":7,"gsc":[]})"),
         QueryCase::Terminal,
         std::string(kStatusHead) + "Retrieving POS terminal status... ✅ SUCCESS\n\n"
             "POS Terminal Status:\n{\n  \"gsc\": [],\n  \"uid\": 7\n}\n"
             "\n--- Key Status Information ---\n"
             "\n✓ Status saved to: <DIR>/pos_status.json\n"
             "\n=== Status Complete ===\n",
         "Status retrieved successfully and saved to <DIR>/pos_status.json\n", "pos_status.json",
         "{\n  \"gsc\": [],\n  \"uid\": 7\n}"},
        {"status refused", "status", std::nullopt, QueryCase::WrongToken,
         std::string(kStatusHead) + "Retrieving POS terminal status... ❌ FAILED (HTTP 401)\n"
             "Response: " + kUnauthorized + "\n"
             "\n=== Status Complete ===\n",
         "Status request failed with HTTP 401\n", "pos_status.json"},
        {"status unreachable", "status", std::nullopt, QueryCase::Closed,
         std::string(kStatusHead) + "Retrieving POS terminal status... ❌ FAILED\n"
             "Error: Get \"<TERMINAL>/api/status\": <REFUSED>\n",
         "Status request failed: Get \"<TERMINAL>/api/status\": <REFUSED>\n", "pos_status.json"},
        {"status body broken off", "status", truncated, QueryCase::Terminal,
         std::string(kStatusHead) + "Retrieving POS terminal status... ❌ Failed to read response: unexpected EOF\n",
         "", "pos_status.json"},
        {"status with an unusable endpoint", "status", std::nullopt, QueryCase::BadEndpoint,
         "=== Tellmar - POS Terminal Status ===\n"
         "Version: 1.0.11\n"
         "Endpoint: <TERMINAL>/api/status\n"
         "\n"
         "❌ Failed to create request: parse \"<TERMINAL>/api/status\": invalid port \":x\" after host\n",
         "Status request failed: parse \"<TERMINAL>/api/status\": invalid port \":x\" after host\n",
         "pos_status.json"},
        {"settings re-written and saved", "settings",
         answer("/api/settings", 200,
                R"({"printer":{"paperWidth":58,"enabled":true,"name":"POS-58"},"apiKey":null,)"
                R"("language":"sr-Cyrl-BA","B":[{"z":1,"a":[]}]})"),
         QueryCase::Terminal,
         std::string(kSettingsHead) + "Retrieving settings... ✅ SUCCESS\n\n"
             "Current POS Terminal Settings:\n" + kSettingsSorted + "\n"
             "\n✓ Settings saved to: <DIR>/pos_settings.json\n"
             "\n=== Settings Complete ===\n",
         "Settings retrieved successfully and saved to <DIR>/pos_settings.json\n", "pos_settings.json",
         kSettingsSorted},
        {"settings that are no object are shown raw", "settings", answer("/api/settings", 200, R"([{"b":1,"a":2}])"),
         QueryCase::Terminal,
         std::string(kSettingsHead) + "Retrieving settings... ✅ SUCCESS\n\n"
             "[{\"b\":1,\"a\":2}]\n"
             "\n=== Settings Complete ===\n",
         "", "pos_settings.json"},
        {"settings server error", "settings", answer("/api/settings", 503, ""), QueryCase::Terminal,
         std::string(kSettingsHead) + "Retrieving settings... ❌ FAILED (HTTP 503)\n"
             "Response: \n"
             "\n=== Settings Complete ===\n",
         "Settings request failed with HTTP 503\n", "pos_settings.json"},
        {"attention passed", "attention", std::nullopt, QueryCase::Terminal,
         std::string(kAttentionHead) + "Checking API availability... ✅ SUCCESS\n"
             "\nPOS Terminal Status:\n"
             "  ✓ API is available\n"
             "  ✓ Bearer token is valid\n"
             "  ✓ LPFR connection OK (if applicable)\n"
             "\n=== Check Complete ===\n",
         "Attention check passed - API is available\n"},
        {"attention judged on the status alone", "attention", answer("/api/attention", 200, "not json"),
         QueryCase::Terminal,
         std::string(kAttentionHead) + "Checking API availability... ✅ SUCCESS\n"
             "\nPOS Terminal Status:\n"
             "  ✓ API is available\n"
             "  ✓ Bearer token is valid\n"
             "  ✓ LPFR connection OK (if applicable)\n"
             "\n=== Check Complete ===\n",
         "Attention check passed - API is available\n"},
        {"attention refused", "attention", std::nullopt, QueryCase::WrongToken,
         std::string(kAttentionHead) + "Checking API availability... ❌ FAILED (HTTP 401)\n"
             "Response: " + kUnauthorized + "\n"
             "\n=== Check Complete ===\n",
         "Attention check failed with HTTP 401\n"},
        {"attention failed without a body", "attention", answer("/api/attention", 503, ""), QueryCase::Terminal,
         std::string(kAttentionHead) + "Checking API availability... ❌ FAILED (HTTP 503)\n"
             "\n=== Check Complete ===\n",
         "Attention check failed with HTTP 503\n"},
        {"attention unreachable", "attention", std::nullopt, QueryCase::Closed,
         std::string(kAttentionHead) + "Checking API availability... ❌ FAILED\n"
             "Error: Get \"<TERMINAL>/api/attention\": <REFUSED>\n",
         "Attention check failed: Get \"<TERMINAL>/api/attention\": <REFUSED>\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The client sends kCommandsToken in every case, so changing what the terminal demands is
        // enough to have it refused.
        auto sim = startTerminal(
            terminalOptions(c.target == QueryCase::WrongToken ? "another-token-0000000000" : ""));
        // Must be set before the command runs, as the command sends its query once.
        if (c.fault) sim->addFault(*c.fault);
        const std::string terminal = c.target == QueryCase::Closed        ? std::string(kClosedTerminal)
                                     : c.target == QueryCase::BadEndpoint ? std::string("http://127.0.0.1:x")
                                                                          : sim->baseUrl();
        Site site;
        // A request ID is configured so that the header check below means something: submissions
        // carry it, queries must not.
        site.writeConfig(configText(terminal + "/api/invoices", "RequestID=REQ-7\n"));
        // Written beforehand so that a file left alone can be told from one rewritten or removed.
        const std::string earlier = "earlier answer";
        if (c.file) writeAll(site.path(c.file), earlier);
        ASSERT_EQ(site.run({c.command}), 0);

        EXPECT_EQ(masked(site.out(), site, terminal), c.out);
        EXPECT_EQ(logOf(site, terminal), c.log);
        EXPECT_EQ(site.err(), "");
        if (c.file) {
            // Without an expected content the earlier text must still be there, so a failed query
            // does not destroy the last good answer.
            EXPECT_EQ(site.file(c.file), c.saved.value_or(earlier));
        }
        EXPECT_FALSE(std::filesystem::exists(site.path("status.json")));

        // In the other two cases the address leads elsewhere, so the terminal has no request to
        // look at.
        if (c.target == QueryCase::Terminal || c.target == QueryCase::WrongToken) {
            const auto requests = sim->requests();
            // Exactly one request, so a refused query is not repeated.
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(requests[0].method, "GET");
            // Works for all three commands because each is named like its endpoint.
            EXPECT_EQ(requests[0].target, std::string("/api/") + c.command);
            EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + kCommandsToken);
            EXPECT_EQ(requests[0].header("RequestId"), std::nullopt);
        }
    }
}

// Uses the terminal's own status answer instead of a forced one. Its time varies between runs, so
// the text is checked in pieces: the document, the length of the time, then the lines that follow
// it.
TEST(QueryCommands, StatusOfTheStandInTerminal) {
    auto sim = startTerminal();
    Site site;
    site.writeConfig(configText(sim->baseUrl() + "/api/invoices"));
    ASSERT_EQ(site.run({"status"}), 0);
    const std::string out = site.out();
    const std::string saved = site.file("pos_status.json");
    // The document shown is the one saved, sorted by key.
    EXPECT_NE(out.find("POS Terminal Status:\n" + saved + "\n\n--- Key Status Information ---\n"), std::string::npos)
        << out;
    // "ad" sorts before "al".
    EXPECT_LT(saved.find("\"address\""), saved.find("\"allTaxRates\""));
    // The leading newline ties the match to the start of a line; the search for the end therefore
    // begins one character later.
    const std::size_t facts = out.find("\n  SDC DateTime: ");
    ASSERT_NE(facts, std::string::npos) << out;
    const std::size_t end = out.find('\n', facts + 1);
    // The terminal's time of day, "2025-03-07T14:05:09.042+01:00".
    EXPECT_EQ(end - facts - std::string("\n  SDC DateTime: ").size(), 29u) << out;
    // Begins with a newline because end is the position of the one that closes the time's line.
    const std::string rest = "\n  UID (Security Element): ABCD1234\n  GSC Status Codes: [0000]\n\n";
    EXPECT_EQ(out.substr(end, rest.size()), rest);
}

}  // namespace
}  // namespace kvx::e2e
