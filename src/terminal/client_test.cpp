// The terminal client (submission, PIN unlock, readiness check, invoice lookup) against the
// stand-in terminal running in-process: the bytes of each request,
// every failure path with its log and console lines, concurrency and cancellation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "common/testing.h"
#include "terminal/testing.h"
#include "common/ascii.h"
#include "common/textfmt.h"
#include "terminal-sim/sim.h"
#include "terminal/records.h"
#include "terminal/test_invoice.h"

namespace kvx {

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using termsim::Fault;
using termsim::RecordedRequest;
using namespace std::chrono_literals;

// Shared by startSim() and config(), so simulator and client agree on the token by default. Tests
// that need a mismatch or a special length override c.BearerToken on the client's side only.
constexpr const char* kToken = "secret-token-1234567890";
// Not digits: a numeric PIN could turn up by chance inside port numbers of error texts.
constexpr const char* kPin = "7Q4x";

/// A point in time given as local calendar time.
platform::TimePoint localTime(int y, int mo, int d, int h, int mi, int s) {
    // std::tm counts years from 1900 and months from zero: 7 March 2025 is stored as tm_year 125,
    // tm_mon 2 and tm_mday 7.
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // A negative value makes mktime work out whether daylight saving is in force on that date.
    // Left at zero it would declare standard time, and a summer time could come out an hour off.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// A clock that moves only when a test calls set(). agent() hands the client a callback that reads
// it, so refusal times, accepted unlocks and dry run numbers are exact values. The mutex matters
// because client calls may read the time on std::async threads.
class FakeClock {
public:
    platform::TimePoint now() const {
        std::lock_guard lk(mu_);
        return t_;
    }
    void set(platform::TimePoint t) {
        std::lock_guard lk(mu_);
        t_ = t;
    }

private:
    // Mutable so that the const now() can lock it.
    mutable std::mutex mu_;
    // The dry run test depends on this start value: its expected number DRYRUN-20250307-140509 is
    // this date and time written out.
    platform::TimePoint t_ = localTime(2025, 3, 7, 14, 5, 9);
};

/// A loopback port on which nothing listens.
int closedPort() {
    // sin_port stays zero from the initialisation, so bind lets the kernel choose a free port, and
    // getsockname reads back which one. listen is never called and the socket is closed before
    // returning, so a connection attempt to the port is refused.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // getsockname takes the buffer size through this variable and writes the actual address length
    // back into it, so it has to be set beforehand.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    // The port in a sockaddr_in is in network byte order. Without the conversion the URLs built
    // from it would name another port on a little-endian machine.
    return ntohs(a.sin_port);
}

// Polls cond on the calling thread every 5 ms until it holds or the limit has passed; false means
// the limit ran out. The condition is tested before the deadline, so one that already holds
// succeeds even with a limit of zero. Wrap the call in ASSERT_TRUE, or a timeout goes unnoticed.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
    // The steady clock cannot be set back or forward, so a change of the system time neither
    // shortens nor prolongs the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

/// The connection test's invoice with the default settings, its one line named `name`.
InvoiceRequest sampleInvoice(std::string name = "Test Article") {
    InvoiceRequest r = builtinTestInvoice(Config{});
    // Relies on the built-in invoice having its item list set and not empty: both the dereference
    // and front() are undefined otherwise.
    r.invoiceRequest.items->front().name = std::move(name);
    return r;
}

/// The headers the agent chose: those the HTTP client adds on its own are left out.
std::map<std::string, std::string> agentHeaders(const RecordedRequest& r) {
    // These names must be written in lower case, since the loop below lowers each received name
    // before looking it up.
    static const std::set<std::string> clientOwn = {"host", "accept", "content-length", "user-agent",
                                                    "accept-encoding", "connection"};
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : r.headers) {
        // HTTP header names are case-insensitive, so lowering them lets the tests compare whole
        // maps without depending on how the client spells them. Expected maps therefore use keys
        // such as "requestid". Should two names differ only in case, the later value replaces the
        // earlier one.
        const std::string lower = ascii::lower(k);
        if (!clientOwn.count(lower)) out[lower] = v;
    }
    return out;
}

// Builds an answer that the simulator gives in place of its own on one endpoint. The default count
// of one matters: the lockout and unlock tests expect the request after the fault to meet the
// simulator's normal behaviour. Callers pass status 0 when they want a dropped connection or only
// a delay, and set drop or delayMs afterwards.
Fault fault(std::string endpoint, int status, std::string body, int count = 1) {
    Fault f;
    f.endpoint = std::move(endpoint);
    f.status = status;
    f.body = std::move(body);
    f.count = count;
    return f;
}

// Each test gets a fresh, unlocked simulator from SetUp and then creates a client with agent().
// Requests are read from the simulator, log and console text from the current client. log(),
// console() and expectPinHidden() dereference ta, so they may be called only after agent(). Log
// output starts afresh with each new client, while requests and invoices stay with the simulator.
class TerminalOps : public ::testing::Test {
protected:
    void SetUp() override { startSim(false); }

    // Replaces the running simulator. Tests that want a locked one call sim.reset() first, because
    // the assignment below would otherwise build the new simulator while the old one still exists.
    // Any Config made earlier still holds the old address and has to be built again.
    void startSim(bool locked, std::string pin = kPin) {
        termsim::Options o;
        // Port 0 asks for a free port, so tests can run side by side. The real address is known
        // only after start(), through baseUrl().
        o.port = 0;
        o.token = kToken;
        o.pin = std::move(pin);
        o.locked = locked;
        sim = std::make_unique<termsim::TerminalSim>(o);
        std::string error;
        // ASSERT_TRUE needs a function returning void, and on failure it leaves only startSim(),
        // not the test that called it.
        ASSERT_TRUE(sim->start(&error)) << error;
    }

    // A configuration that matches the simulator now running: its address, token and PIN. Call it
    // after the last startSim(), since baseUrl() is read here and not later. Tests change single
    // fields of the returned copy before handing it to agent().
    Config config() const {
        Config c;
        c.Endpoint = sim->baseUrl() + "/api/invoices";
        c.BearerToken = kToken;
        c.PINCode = kPin;
        c.Timeout = 20s;
        return c;
    }

    // Replaces the current client, so a reference from an earlier call dangles once agent() is
    // called again. The PIN refusal and unlock times go with the old client; tests that depend on
    // a remembered refusal must keep using the same reference.
    TerminalClient& agent(Config c) {
        // The lambda holds its own shared_ptr to the clock, so the clock lives as long as the
        // client can ask for the time, whatever the order in which the fixture's members are
        // destroyed.
        ta = std::make_unique<testing::TestClient>(std::move(c), nullptr, [clk = clock] { return clk->now(); });
        return *ta->client;
    }
    TerminalClient& agent() { return agent(config()); }

    // Gives the messages without the agent's prefix and timestamp, so tests can compare the whole
    // text. logSink->text() has the complete lines and is used where their form or a leaked PIN
    // matters.
    std::string log() const { return ta->logMessages(); }
    std::string console() const { return ta->consoleSink->text(); }
    std::vector<RecordedRequest> received() const { return sim->requests(); }

    /// Nothing the agent wrote shows the PIN.
    void expectPinHidden(const std::string& errorText = "") const {
        // Searches the raw sink and not log(), so the complete lines are covered. Only kPin is
        // looked for: a test that configures another PIN would not be protected by this check.
        EXPECT_THAT(ta->logSink->text(), ::testing::Not(HasSubstr(kPin)));
        EXPECT_THAT(console(), ::testing::Not(HasSubstr(kPin)));
        EXPECT_THAT(errorText, ::testing::Not(HasSubstr(kPin)));
    }

    testing::TempDir dir;
    // Shared because agent() copies the pointer into the client's time callback, while tests move
    // the same clock through this member.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::unique_ptr<termsim::TerminalSim> sim;     // declared before the agent: outlives it
    std::unique_ptr<testing::TestClient> ta;
};

// ---- Invoice submission -----------------------------------------------------------------

TEST_F(TerminalOps, SubmissionPostsTheInvoiceAndReturnsTheSignedAnswer) {
    // The two passes show that the RequestId header is sent only when an id is configured. The
    // rest of the request must be the same.
    for (std::string requestId : {"", "REQ-42"}) {
        SCOPED_TRACE(requestId);
        // The simulator serves both passes, so without this the second one would count two
        // requests and fail the size check below.
        sim->forgetRequests();
        Config c = config();
        c.RequestID = requestId;
        TerminalClient& a = agent(c);
        // The name mixes a non-ASCII letter with characters that the JSON writer escapes, so one
        // invoice covers both the bytes sent and the text read back from the answer.
        const InvoiceRequest invoice = sampleInvoice("Čaj & <keks>");

        auto r = a.sendToAPI(invoice);
        ASSERT_TRUE(r.ok()) << r.error().text();

        auto reqs = received();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].method, "POST");
        EXPECT_EQ(reqs[0].target, "/api/invoices");
        std::map<std::string, std::string> want = {{"authorization", std::string("Bearer ") + kToken},
                                                   {"content-type", "application/json"}};
        if (!requestId.empty()) want["requestid"] = requestId;
        // Comparing the whole map also catches a header too many, which separate lookups would
        // miss.
        EXPECT_EQ(agentHeaders(reqs[0]), want);
        EXPECT_EQ(reqs[0].body, toJsonText(invoice).value());
        EXPECT_THAT(reqs[0].body, HasSubstr("\"name\": \"Čaj \\u0026 \\u003ckeks\\u003e\""));

        // back() is the invoice signed last, which is the one from this pass. The trailing
        // underscore is there because signed is a C++ keyword.
        const auto signed_ = sim->invoices().back();
        EXPECT_EQ(r->invoiceNumber, signed_.invoiceNumber);
        EXPECT_EQ(r->sdcDateTime, signed_.response["sdcDateTime"].get<std::string>());
        EXPECT_EQ(r->messages, "Success");
        EXPECT_EQ(r->totalAmount, 100);
        EXPECT_THAT(r->journal, HasSubstr("Čaj & <keks> (Е)"));
        ASSERT_TRUE(r->taxItems.has_value());
        EXPECT_EQ(r->taxItems->size(), 1u);
        EXPECT_EQ(log(), "Invoice created successfully: " + r->invoiceNumber + "\n");
        EXPECT_EQ(console(), "");
    }
}

TEST_F(TerminalOps, SubmissionAsksForTheConfiguredReceiptRendering) {
    struct Case {
        const char* format;
        // A pointer to member, so that one loop can check a different field of the answer for each
        // format.
        std::string InvoiceResponse::*field;
        const char* startsWith;  // of the decoded rendering
    } cases[] = {
        {"Png", &InvoiceResponse::invoiceImagePngBase64, "\x89PNG\r\n\x1a\n"},
        {"Pdf", &InvoiceResponse::invoiceImagePdfBase64, "%PDF-1.4"},
        {"Html", &InvoiceResponse::invoiceImageHtml, "<!DOCTYPE html>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        sim->forgetRequests();
        Config cfg = config();
        cfg.SaveReceiptImage = true;
        cfg.ReceiptImageFormat = c.format;
        auto r = agent(cfg).sendToAPI(sampleInvoice());
        ASSERT_TRUE(r.ok()) << r.error().text();

        const std::string body = received().at(0).body;
        // The pattern begins at the brace closing the invoice object and runs to the last brace of
        // the body. It thereby fixes the order of the three rendering keys, their indentation and
        // their place after the invoice.
        EXPECT_THAT(body, HasSubstr(std::string("\n  },\n  \"renderReceiptImage\": true,\n  \"receiptImageFormat\": \"") +
                                    c.format + "\",\n  \"receiptLayout\": \"Slip\"\n}"));
        std::string image = (*r).*c.field;
        // PNG and PDF arrive as base64 and HTML as plain text. If decoding fails the image becomes
        // empty, and the StartsWith check below then reports it.
        if (std::string(c.format) != "Html") image = decodeBase64(image).value_or("");
        EXPECT_THAT(image, StartsWith(c.startsWith));
    }
}

TEST_F(TerminalOps, SubmissionLogsTheBodyOnlyAtDebugLevel) {
    // The level is matched with its case: "debug" behaves like "INFO" and leaves the request body
    // out of the log.
    for (std::string level : {"DEBUG", "debug", "INFO"}) {
        SCOPED_TRACE(level);
        sim->forgetRequests();
        Config c = config();
        c.LogLevel = level;
        auto r = agent(c).sendToAPI(sampleInvoice());
        ASSERT_TRUE(r.ok()) << r.error().text();
        const std::string tail = "Invoice created successfully: " + r->invoiceNumber + "\n";
        if (level == "DEBUG")
            EXPECT_EQ(log(), "Sending request: " + received().at(0).body + "\n" + tail);
        else
            EXPECT_EQ(log(), tail);
    }
}

TEST_F(TerminalOps, SubmissionFailuresBeforeAnAnswer) {
    // Each setup spoils one thing at a different stage: NaN has no JSON form, so the body cannot
    // be written; "x" is no port number, so no request can be built; a closed port refuses the
    // connection.
    struct Case {
        const char* name;
        std::function<void(Config&, InvoiceRequest&)> setup;
        const char* prefix;
        const char* contains;
    } cases[] = {
        {"body cannot be written",
         [](Config&, InvoiceRequest& inv) { (*inv.invoiceRequest.items)[0].unitPrice = std::nan(""); },
         "failed to marshal invoice: ", ""},
        {"request cannot be built", [](Config& c, InvoiceRequest&) { c.Endpoint = "http://127.0.0.1:x/api/invoices"; },
         "failed to create request: ", ""},
        {"connection refused",
         [](Config& c, InvoiceRequest&) {
             c.Endpoint = "http://127.0.0.1:" + std::to_string(closedPort()) + "/api/invoices";
         },
         "request failed: ", "connection refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim->forgetRequests();
        Config cfg = config();
        InvoiceRequest inv = sampleInvoice();
        // Must run before agent(cfg), which takes its own copy of the configuration; a later
        // change to cfg would not reach the client.
        c.setup(cfg, inv);
        auto r = agent(cfg).sendToAPI(inv);
        ASSERT_FALSE(r.ok());
        EXPECT_THAT(r.error().text(), StartsWith(c.prefix));
        EXPECT_THAT(r.error().text(), HasSubstr(c.contains));
        // These failures are reported through the returned error alone. Logging them here as well
        // would break this rule for callers that print the error themselves.
        EXPECT_EQ(log(), "");
        EXPECT_EQ(console(), "");
        // The simulator is running and reachable all the same, so an empty list shows that the
        // client did not get as far as sending to it.
        EXPECT_TRUE(received().empty());
    }
}

TEST_F(TerminalOps, SubmissionTransportFailuresFromTheTerminal) {
    Fault dropped = fault("/api/invoices", 0, "");
    dropped.drop = true;
    Fault slow;
    slow.endpoint = "/api/invoices";
    // Five seconds of delay against the one second limit in the table below: the client gives up
    // well before the answer could arrive.
    slow.delayMs = 5000;
    slow.count = 1;
    struct Case {
        const char* name;
        Fault fault;
        std::chrono::seconds timeout;
    } cases[] = {{"connection dropped", dropped, 20s}, {"time limit", slow, 1s}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim->addFault(c.fault);
        Config cfg = config();
        cfg.Timeout = c.timeout;
        auto r = agent(cfg).sendToAPI(sampleInvoice());
        ASSERT_FALSE(r.ok());
        EXPECT_THAT(r.error().text(), StartsWith("request failed: Post \"" + cfg.Endpoint + "\": "));
        // Running out of time is an ordinary failure. Cancelled is the kind returned after the run
        // has been stopped, as OnlyLookupIgnoresAStoppedRunContext checks, and callers can tell
        // the two apart by it.
        EXPECT_NE(r.error().kind(), ErrorKind::Cancelled);
        EXPECT_EQ(log(), "");
        // Removes what is left of this case's fault, so that the next case meets only its own.
        sim->clearFaults();
    }
}

// A 2xx answer counts as success only if it parses and carries an invoice number, so 204, a list
// and null all end as parse errors. For other statuses the message is taken from the JSON body,
// with the model state entries appended; a body that does not fit is quoted whole. The console
// shows only errors that came with a proper message.
TEST_F(TerminalOps, SubmissionAnswers) {
    const std::string signedAnswer =
        R"({"invoiceNumber":"X-1","messages":"Success","taxItems":[],"totalAmount":12.5})";
    // The error column is an exact text, except that one ending in a space is only a prefix. In
    // the logged column "*" replaces the parser's wording, which the test does not fix.
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string error;          // empty: success
        std::string logged;
        std::string printed;
    } cases[] = {
        {"201 with an answer", 201, signedAnswer, "", "Invoice created successfully: X-1\n", ""},
        {"204 without a body", 204, "", "failed to parse response: ",
         "ERROR: Failed to parse success response: *\nResponse body: \n", ""},
        {"200 with a list", 200, "[1]", "failed to parse response: ",
         "ERROR: Failed to parse success response: *\nResponse body: [1]\n", ""},
        {"200 with null", 200, "null", "failed to parse response: the answer carries no invoice number",
         "ERROR: Failed to parse success response: *\nResponse body: null\n", ""},
        {"200 with an answer without an invoice number", 200, R"({"messages":"Success","totalAmount":12.5})",
         "failed to parse response: the answer carries no invoice number",
         "ERROR: Failed to parse success response: *\nResponse body: {\"messages\":\"Success\",\"totalAmount\":12.5}\n",
         ""},
        {"error with a message", 409, R"({"message":"Duplicate","statusCode":2300})",
         "API error (HTTP 409): Duplicate", "API ERROR (HTTP 409, Code 2300): Duplicate\n",
         "\n❌ API ERROR (HTTP 409): Duplicate\n"},
        {"error with model state", 400,
         R"({"message":"Invalid","statusCode":2000,"modelState":[{"property":"items","errors":["2805","2806"]}]})",
         "API error (HTTP 400): Invalid - [{items [2805 2806]}]",
         "API ERROR (HTTP 400, Code 2000): Invalid\n  Property 'items': [2805 2806]\n",
         "\n❌ API ERROR (HTTP 400): Invalid\n   - Property 'items': [2805 2806]\n"},
        {"error with two entries, one without errors", 400,
         R"({"message":"Invalid","statusCode":2000,"modelState":[{"property":"","errors":["1500"]},{"property":"buyerId"}]})",
         "API error (HTTP 400): Invalid - [{ [1500]} {buyerId []}]",
         "API ERROR (HTTP 400, Code 2000): Invalid\n  Property '': [1500]\n  Property 'buyerId': []\n",
         "\n❌ API ERROR (HTTP 400): Invalid\n   - Property '': [1500]\n   - Property 'buyerId': []\n"},
        {"error shaped as an invoice answer", 400, R"({"message":"","messages":"Refused by the element"})",
         "API error (HTTP 400): Refused by the element", "API ERROR (HTTP 400): Refused by the element\n", ""},
        {"error page", 500, "<html><body>Internal error</body></html>",
         "API error (HTTP 500): <html><body>Internal error</body></html>",
         "API ERROR (HTTP 500): Could not parse error response\nResponse body: <html><body>Internal error</body></html>\n",
         ""},
        {"status code as text", 400, R"({"message":"Locked","statusCode":"1500"})",
         R"(API error (HTTP 400): {"message":"Locked","statusCode":"1500"})",
         "API ERROR (HTTP 400): Could not parse error response\nResponse body: "
         R"({"message":"Locked","statusCode":"1500"})"
         "\n",
         ""},
        {"redirect without a location", 302, "", "API error (HTTP 302): ",
         "API ERROR (HTTP 302): Could not parse error response\nResponse body: \n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim->addFault(fault("/api/invoices", c.status, c.body));
        // A new client for each case, so log() and console() hold the output of this one
        // submission and can be compared in full.
        auto r = agent().sendToAPI(sampleInvoice());
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << r.error().text();
            EXPECT_EQ(r->totalAmount, 12.5);
        } else {
            ASSERT_FALSE(r.ok());
            // back() is allowed here because empty error texts were handled by the branch above.
            // The trailing space marks texts that end in the parser's own words, such as "failed
            // to parse response: ".
            if (c.error.back() == ' ')
                EXPECT_THAT(r.error().text(), StartsWith(c.error));
            else
                EXPECT_EQ(r.error().text(), c.error);
        }
        // "*" stands for the reader's own description of the fault.
        const std::string logged = std::regex_replace(log(), std::regex("(Failed to parse success response: )[^\n]*"), "$1*");
        // The pattern stops at the line break, so only the parser's description is replaced. The
        // "Response body:" line after it is still compared character by character.
        EXPECT_EQ(logged, c.logged);
        EXPECT_EQ(console(), c.printed);
        sim->clearFaults();
    }
}

TEST_F(TerminalOps, SubmissionRefusedByTheTerminalItself) {
    // The stand-in's own refusals: validation, a locked element, a wrong token.
    {
        InvoiceRequest empty = sampleInvoice();
        // The list is present but empty, which is different from an unset optional: the request is
        // well formed, and it is the terminal that refuses it with code 2805.
        empty.invoiceRequest.items = std::vector<Item>{};
        auto r = agent().sendToAPI(empty);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text(), "API error (HTTP 400): Invalid request - [{items [2805]}]");
    }
    {
        // The lock stays on for the next block too. There the wrong token still gives HTTP 401 and
        // not the PIN error, so the simulator checks the token before the lock.
        sim->lock();
        auto r = agent().sendToAPI(sampleInvoice());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text(), "API error (HTTP 400): PIN code is required - [{PIN [1500]}]");
        EXPECT_THAT(r.error().text(), HasSubstr("[1500]"));
        EXPECT_EQ(log(), "API ERROR (HTTP 400, Code 1500): PIN code is required\n  Property 'PIN': [1500]\n");
    }
    {
        Config c = config();
        c.BearerToken = "wrong";
        auto r = agent(c).sendToAPI(sampleInvoice());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text(), "API error (HTTP 401): Invalid or missing bearer token");
        EXPECT_THAT(r.error().text(), HasSubstr("HTTP 4"));
    }
    // Three submissions were refused in three ways, and none of them may have left a signed
    // invoice behind.
    EXPECT_TRUE(sim->invoices().empty());
}

TEST_F(TerminalOps, SubmissionUsesWhatArrivedOfACutAnswer) {
    // The terminal signs, but its answer breaks off: the invoice exists, the agent cannot tell.
    Fault cut;
    cut.endpoint = "/api/invoices";
    // Counted in bytes of the answer's body. The 40 bytes that arrive end in the middle of a
    // string value, so they cannot parse as JSON.
    cut.truncateAt = 40;
    cut.count = 1;
    sim->addFault(cut);
    auto r = agent().sendToAPI(sampleInvoice());
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().text(), StartsWith("failed to parse response: "));
    // The simulator has signed although the client reports a failure. A caller therefore must not
    // take a parse error as proof that no invoice exists.
    ASSERT_EQ(sim->invoices().size(), 1u);
    // Exactly 40 characters: 22 up to and including the first comma, 15 for the key businessName
    // with its quotes and colon, then an opening quote and "De". The log keeps what did arrive, in
    // contrast to the lookup, which treats a cut body as a read error.
    const std::string firstBytes = R"({"address":"Glavna 1","businessName":"De)";
    EXPECT_THAT(log(), HasSubstr("Response body: " + firstBytes + "\n"));
}

TEST_F(TerminalOps, DryRunShowsTheCommandAndSendsNothing) {
    Config c = config();
    c.DryRun = true;
    c.RequestID = "REQ-7";
    // The expected command shows the first ten and the last four characters with dots between:
    // "abcdefghij...6789". The full token must appear in neither the log nor the console.
    c.BearerToken = "abcdefghij0123456789";  // twenty characters
    c.LogLevel = "DEBUG";
    InvoiceRequest inv = sampleInvoice("Kafa 'Extra'");
    auto r = agent(c).sendToAPI(inv);
    ASSERT_TRUE(r.ok()) << r.error().text();

    std::string body = toJsonText(inv).value();
    // Inside single quotes a shell has no escape character, so each apostrophe closes the word,
    // adds an escaped one and opens the word again: Kafa 'Extra' turns into Kafa '\''Extra'\''.
    std::string quoted = std::regex_replace(body, std::regex("'"), "'\\''");
    const std::string cmd = "curl -X POST \\\n  '" + c.Endpoint +
                            "' \\\n  -H 'Authorization: Bearer abcdefghij...6789' \\\n"
                            "  -H 'Content-Type: application/json' \\\n  -H 'RequestId: REQ-7' \\\n  -d '" +
                            quoted + "'";
    EXPECT_THAT(cmd, HasSubstr("\"name\": \"Kafa '\\''Extra'\\''\""));
    // Compared in full, so it also shows that DEBUG adds no "Sending request" line in a dry run.
    EXPECT_EQ(log(), "DRY RUN - Would execute:\n" + cmd + "\n");
    EXPECT_EQ(console(), "\n=== DRY RUN MODE ===\n" + cmd + "\n===================\n\n");
    EXPECT_TRUE(received().empty());

    // The number is made from the client's clock, which still stands at FakeClock's start value:
    // 2025-03-07 14:05:09.
    EXPECT_EQ(r->invoiceNumber, "DRYRUN-20250307-140509");
    EXPECT_EQ(r->invoiceCounter, "999/999ПП");
    // Size in bytes, not characters: seven for "999/999" and two for each of the two Cyrillic
    // letters in UTF-8, eleven together. Latin letters that merely look alike would give nine.
    EXPECT_EQ(r->invoiceCounter.size(), 11u);
    EXPECT_EQ(r->totalAmount, 0);
    EXPECT_EQ(r->messages, "DRY RUN - No actual API call made");
    EXPECT_EQ(r->mrc, "00-0000-DRYRUN");
    EXPECT_EQ(r->journal, "=== DRY RUN MODE ===\nNo actual receipt generated\n");
    // Unset, not an empty list: a dry run has no tax result at all, and code reading the answer
    // has to allow for that.
    EXPECT_FALSE(r->taxItems.has_value());
    EXPECT_EQ(r->sdcDateTime, "");
}

TEST_F(TerminalOps, CurlCommandLines) {
    // One client serves all cases, because generateCurlCommand takes the configuration as an
    // argument and the client's own one plays no part in the expected text.
    TerminalClient& a = agent();
    struct Case {
        const char* name;
        std::function<void(Config&)> setup;
        std::string body;
        std::string want;
    } cases[] = {
        {"no request id, short token", [](Config& c) { c.BearerToken = "short-token"; c.Endpoint = "http://h:1/api/invoices"; },
         "{}",
         "curl -X POST \\\n  'http://h:1/api/invoices' \\\n  -H 'Authorization: Bearer ...' \\\n"
         "  -H 'Content-Type: application/json' \\\n  -d '{}'"},
        {"quotes in every inserted value stay inside their word",
         [](Config& c) {
             // Shortening comes before quoting. The first ten characters are "it's-a-tok" and the
             // last four "4567"; only then is the apostrophe written as '\''. The other way round,
             // the quoting characters would count towards the ten.
             c.BearerToken = "it's-a-token-0123'4567";
             // The apostrophes, semicolon and command have to remain part of the quoted URL, so
             // that pasting the line into a shell runs curl and nothing else.
             c.Endpoint = "http://h:1/api/invoices'; rm -rf ~; '";
             c.RequestID = "a'b";
         },
         "{\n  \"x\": \"'\"\n}",
         "curl -X POST \\\n  'http://h:1/api/invoices'\\''; rm -rf ~; '\\''' \\\n"
         "  -H 'Authorization: Bearer it'\\''s-a-tok...4567' \\\n"
         "  -H 'Content-Type: application/json' \\\n  -H 'RequestId: a'\\''b' \\\n  -d '{\n  \"x\": \"'\\''\"\n}'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config cfg = config();
        c.setup(cfg);
        EXPECT_EQ(a.generateCurlCommand(cfg, c.body), c.want);
    }
}

// Shares one client among 40 threads. Distinct invoice numbers show that no answer went to two
// callers, and the shape of the log lines shows that writes from different threads do not mix.
TEST_F(TerminalOps, ManySubmissionsAtOnceThroughOneClient) {
    TerminalClient& a = agent();
    constexpr int kTasks = 40;
    std::vector<std::future<Expected<InvoiceResponse>>> results;
    // launch::async forces a thread for each call. With the default policy a call could be
    // deferred until get(), and the submissions would run one after another. The index is captured
    // by value because the loop goes on changing it.
    for (int i = 0; i < kTasks; ++i)
        results.push_back(std::async(std::launch::async, [&a, i] { return a.sendToAPI(sampleInvoice("Item " + std::to_string(i))); }));
    std::set<std::string> numbers;
    for (auto& f : results) {
        auto r = f.get();
        ASSERT_TRUE(r.ok()) << r.error().text();
        // A set drops repeated numbers, so its final size equals the number of tasks only if each
        // call got its own invoice.
        numbers.insert(r->invoiceNumber);
    }
    EXPECT_EQ(numbers.size(), static_cast<std::size_t>(kTasks));
    EXPECT_EQ(sim->invoices().size(), static_cast<std::size_t>(kTasks));

    // Every log line is whole.
    std::istringstream lines(ta->logSink->text());
    std::string line;
    int count = 0;
    // Used with regex_match, which has to cover the whole line: prefix, date, time, message and
    // number. Two messages run together on one line, or one torn in two, would not match.
    const std::regex shape(R"(\[KVX-Agent\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d Invoice created successfully: ABCD1234-ABCD1234-\d+)");
    while (std::getline(lines, line)) {
        EXPECT_TRUE(std::regex_match(line, shape)) << line;
        ++count;
    }
    EXPECT_EQ(count, kTasks);
}

TEST_F(TerminalOps, StoppingTheAgentLetsASubmissionInFlightFinish) {
    // The terminal may sign what has left; the answer must come back to be filed.
    TerminalClient& a = agent();
    std::stop_source run = ta->startRun();
    Fault slow;
    slow.endpoint = "/api/invoices";
    // Half a second during which the request is with the terminal but unanswered, so that the stop
    // below falls into that gap.
    slow.delayMs = 500;
    sim->addFault(slow);

    auto pending = std::async(std::launch::async, [&a] { return a.sendToAPI(sampleInvoice()); });
    // The stop may be requested only once the terminal has the request. Stopped earlier, the
    // submission would not be started at all and would return Cancelled, which is the behaviour of
    // the next test.
    ASSERT_TRUE(waitFor([&] { return received().size() == 1; }));
    run.request_stop();
    auto r = pending.get();
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(sim->invoices().size(), 1u);
    EXPECT_EQ(r->invoiceNumber, sim->invoices()[0].invoiceNumber);
}

TEST_F(TerminalOps, OnlyLookupIgnoresAStoppedRunContext) {
    // Sign one invoice first so that the lookup has something to find.
    auto signed_ = agent().sendToAPI(sampleInvoice());
    ASSERT_TRUE(signed_.ok()) << signed_.error().text();
    sim->lock();
    TerminalClient& a = agent();
    // Copies and tokens of a stop_source share one state, so a stop requested through this
    // temporary object still reaches the client after the temporary is destroyed.
    ta->startRun().request_stop();

    // A submission is not started once the agent stops: nothing reaches the terminal.
    const auto before = received().size();
    auto submit = a.sendToAPI(sampleInvoice());
    ASSERT_FALSE(submit.ok());
    EXPECT_THAT(submit.error().text(), StartsWith("request failed: "));
    EXPECT_EQ(submit.error().kind(), ErrorKind::Cancelled);
    EXPECT_EQ(received().size(), before);

    auto pin = a.unlockPIN();
    ASSERT_FALSE(pin.ok());
    EXPECT_THAT(pin.error().text(), StartsWith("PIN request failed: "));
    EXPECT_EQ(pin.error().kind(), ErrorKind::Cancelled);
    // A cancelled unlock is not a refusal by the terminal. Recording it would lock the PIN out for
    // the rest of the day.
    EXPECT_EQ(a.lastPINFailure(), platform::TimePoint{});

    auto status = a.checkPOSStatus();
    ASSERT_FALSE(status.ok());
    EXPECT_THAT(status.error().text(), StartsWith("status request failed: "));
    EXPECT_EQ(status.error().kind(), ErrorKind::Cancelled);

    // The lookup goes through although the run is stopped and the simulator is locked; the three
    // calls before it were all cancelled.
    auto details = a.getInvoiceDetails(signed_->invoiceNumber);
    ASSERT_TRUE(details.ok()) << details.error().text();
    EXPECT_EQ(details->invoiceResponse.invoiceNumber, signed_->invoiceNumber);
}

// ---- PIN unlock ---------------------------------------------------------------------------

TEST_F(TerminalOps, PinIsSentAsPlainTextAndUnlocks) {
    // The fixture's simulator is unlocked, so it is replaced by a locked one. config() has to come
    // afterwards, because the new simulator has its own address.
    sim.reset();
    startSim(true);
    Config c = config();
    c.RequestID = "REQ-1";  // not sent with the PIN
    TerminalClient& a = agent(c);
    auto r = a.unlockPIN();
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_FALSE(sim->locked());

    auto reqs = received();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/api/pin");
    // The configured RequestID must be absent and the type must be text/plain: the body is the
    // bare PIN, with no JSON around it.
    EXPECT_EQ(agentHeaders(reqs[0]), (std::map<std::string, std::string>{
                                         {"authorization", std::string("Bearer ") + kToken},
                                         {"content-type", "text/plain"}}));
    EXPECT_EQ(reqs[0].body, kPin);
    EXPECT_EQ(log(), "Unlocking security element with PIN...\nSecurity element unlocked successfully\n");
    // A default TimePoint stands for "no refusal recorded". The tests use the same value for "no
    // unlock yet" in lastPINUnlock().
    EXPECT_EQ(a.lastPINFailure(), platform::TimePoint{});
    expectPinHidden();
}

TEST_F(TerminalOps, PinGoesToTheCutBaseUrl) {
    // Whatever follows the host, be it a trailing slash, a longer path or nothing, the PIN goes to
    // /api/pin on that host. The lookup treats a trailing slash differently, see
    // LookupUrlUsesTheTrimmedBaseAndTheNumberUnchanged.
    for (std::string path : {"/api/invoices", "/api/invoices/", "/api/v2/invoices", ""}) {
        SCOPED_TRACE(path);
        sim->forgetRequests();
        Config c = config();
        c.Endpoint = sim->baseUrl() + path;
        ASSERT_TRUE(agent(c).unlockPIN().ok());
        EXPECT_EQ(received().at(0).target, "/api/pin");
    }
}

TEST_F(TerminalOps, EmptyPinSucceedsWithoutAnything) {
    Config c = config();
    c.PINCode = "";
    TerminalClient& a = agent(c);
    // Even a refusal recorded today does not matter: nothing is looked at.
    sim->addFault(fault("/api/pin", 400, R"({"message":"Wrong PIN","statusCode":2100})"));
    Config withPin = config();
    // Changes the configuration of the living client, which reads it anew for each call. Calling
    // agent(withPin) instead would make a new client, and the refusal recorded here would not
    // belong to the one under test.
    ta->config->set(withPin);
    ASSERT_FALSE(a.unlockPIN().ok());
    const auto failure = a.lastPINFailure();
    ta->config->set(c);
    // Log and requests of the refused attempt are cleared, so the empty checks below speak only of
    // the call without a PIN.
    ta->logSink->clear();
    sim->forgetRequests();

    EXPECT_TRUE(a.unlockPIN().ok());
    EXPECT_TRUE(received().empty());
    EXPECT_EQ(log(), "");
    // The success without a PIN leaves the recorded refusal alone, whereas an accepted unlock
    // resets it to the default value.
    EXPECT_EQ(a.lastPINFailure(), failure);
}

TEST_F(TerminalOps, PinRefusals) {
    // A JSON answer with a message is reported by that message and its code; otherwise the whole
    // body is shown, also when the message is empty. Wherever the terminal repeats the PIN, both
    // the error and the log must show **** in its place.
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string error;
        std::string logged;
    } cases[] = {
        {"error answer with a message", 400, R"({"message":"Wrong PIN","statusCode":2100})",
         "PIN unlock failed (HTTP 400): Wrong PIN",
         "PIN ERROR (HTTP 400, Code 2100): Wrong PIN - Will not retry until tomorrow\n"},
        {"any other answer", 503, "Service Unavailable", "PIN unlock failed (HTTP 503): Service Unavailable",
         "PIN ERROR (HTTP 503): Service Unavailable - Will not retry until tomorrow\n"},
        {"empty message", 400, R"({"message":"","statusCode":2100})",
         R"(PIN unlock failed (HTTP 400): {"message":"","statusCode":2100})",
         R"(PIN ERROR (HTTP 400): {"message":"","statusCode":2100} - Will not retry until tomorrow)"
         "\n"},
        {"a terminal that echoes the PIN", 400, std::string(R"({"message":"PIN )") + kPin + R"( is wrong","statusCode":2100})",
         "PIN unlock failed (HTTP 400): PIN **** is wrong",
         "PIN ERROR (HTTP 400, Code 2100): PIN **** is wrong - Will not retry until tomorrow\n"},
        {"an echoing error page", 500, std::string("<p>") + kPin + "</p>", "PIN unlock failed (HTTP 500): <p>****</p>",
         "PIN ERROR (HTTP 500): <p>****</p> - Will not retry until tomorrow\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim->addFault(fault("/api/pin", c.status, c.body));
        // A new client for each case is essential: the refusal just recorded would keep the same
        // client from contacting the terminal again on this day.
        TerminalClient& a = agent();
        auto r = a.unlockPIN();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text(), c.error);
        EXPECT_EQ(log(), "Unlocking security element with PIN...\n" + c.logged);
        // The clock does not move during the test, so the refusal time can be compared exactly.
        EXPECT_EQ(a.lastPINFailure(), clock->now());
        expectPinHidden(r.error().text());
    }
}

TEST_F(TerminalOps, LastPinUnlockIsTheTimeOfTheAcceptedUnlock) {
    TerminalClient& a = agent();
    EXPECT_EQ(a.lastPINUnlock(), platform::TimePoint{});

    const platform::TimePoint accepted = localTime(2025, 3, 7, 9, 30, 0);
    clock->set(accepted);
    ASSERT_TRUE(a.unlockPIN().ok());
    EXPECT_EQ(a.lastPINUnlock(), accepted);

    // A refusal by the terminal, and the day's lockout after it, leave it as it was.
    sim->addFault(fault("/api/pin", 400, R"({"message":"Wrong PIN","statusCode":2100})"));
    clock->set(localTime(2025, 3, 7, 11, 0, 0));
    ASSERT_FALSE(a.unlockPIN().ok());
    EXPECT_EQ(a.lastPINFailure(), clock->now());
    EXPECT_EQ(a.lastPINUnlock(), accepted);
    clock->set(localTime(2025, 3, 7, 12, 0, 0));
    // The fault was good for one request only, so the terminal would accept the PIN by now. The
    // call still fails because the refusal at 11:00 holds for the whole day.
    ASSERT_FALSE(a.unlockPIN().ok());
    EXPECT_EQ(a.lastPINUnlock(), accepted);

    // The next day's accepted unlock is the new time.
    const platform::TimePoint nextDay = localTime(2025, 3, 8, 8, 0, 0);
    clock->set(nextDay);
    ASSERT_TRUE(a.unlockPIN().ok());
    EXPECT_EQ(a.lastPINUnlock(), nextDay);
    // An accepted unlock also clears the refusal of the day before.
    EXPECT_EQ(a.lastPINFailure(), platform::TimePoint{});
}

TEST_F(TerminalOps, PinAcceptedWhateverTheBodySays) {
    // Only the HTTP status decides: with 200, a body that reads like a refusal is ignored.
    sim->addFault(fault("/api/pin", 200, R"({"message":"Wrong PIN","statusCode":2100})"));
    EXPECT_TRUE(agent().unlockPIN().ok());
    EXPECT_EQ(log(), "Unlocking security element with PIN...\nSecurity element unlocked successfully\n");
}

TEST_F(TerminalOps, PinFailuresWithoutAnAnswerAreNotRefusals) {
    struct Case {
        const char* name;
        std::string endpoint;
        const char* prefix;
    } cases[] = {
        {"request cannot be built", "http://127.0.0.1:x/api/invoices", "failed to create PIN request: "},
        {"terminal unreachable", "http://127.0.0.1:" + std::to_string(closedPort()) + "/api/invoices",
         "PIN request failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config cfg = config();
        cfg.Endpoint = c.endpoint;
        TerminalClient& a = agent(cfg);
        // The second attempt proves that no lockout was set: with one, the call would return the
        // "failed earlier today" error and not the prefix expected here.
        for (int attempt = 1; attempt <= 2; ++attempt) {  // each call tries again
            auto r = a.unlockPIN();
            ASSERT_FALSE(r.ok());
            EXPECT_THAT(r.error().text(), StartsWith(c.prefix));
            EXPECT_EQ(a.lastPINFailure(), platform::TimePoint{});
            expectPinHidden(r.error().text());
        }
        // Two identical lines, one for each attempt: the second call too got as far as trying to
        // unlock.
        EXPECT_EQ(log(), "Unlocking security element with PIN...\nUnlocking security element with PIN...\n");
    }
}

TEST_F(TerminalOps, PinLockoutLastsForTheLocalCalendarDay) {
    // The refusal happens at the first time and the next attempt at the second; contacts tells
    // whether that attempt may reach the terminal. The rows rule out two shortcuts. Twenty seconds
    // across midnight are enough, so it is no 24-hour wait. 1 January 2024 and 1 January 2025 have
    // the same day of the year, so the year has to count as well.
    struct Case {
        const char* name;
        platform::TimePoint refused;
        platform::TimePoint next;
        bool contacts;
    } cases[] = {
        {"later the same day", localTime(2025, 3, 7, 10, 15, 30), localTime(2025, 3, 7, 23, 59, 59), false},
        {"just after midnight", localTime(2025, 3, 7, 23, 59, 50), localTime(2025, 3, 8, 0, 0, 10), true},
        {"into a new year", localTime(2024, 12, 31, 23, 59, 50), localTime(2025, 1, 1, 0, 0, 10), true},
        {"same day number a year later", localTime(2024, 1, 1, 10, 0, 0), localTime(2025, 1, 1, 10, 0, 0), true},
        {"a leap year's last day, then the next", localTime(2024, 12, 31, 9, 0, 0), localTime(2025, 1, 1, 9, 0, 0), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim->forgetRequests();
        sim->addFault(fault("/api/pin", 400, R"({"message":"Wrong PIN","statusCode":2100})"));
        clock->set(c.refused);
        TerminalClient& a = agent();
        ASSERT_FALSE(a.unlockPIN().ok());
        ASSERT_EQ(a.lastPINFailure(), c.refused);

        clock->set(c.next);
        // Drops the lines of the refused attempt, so the lockout message can be compared as the
        // whole log. The requests are kept on purpose: the counts below include the first one.
        ta->logSink->clear();
        auto r = a.unlockPIN();
        if (c.contacts) {
            // The terminal accepts this time; the refusal is forgotten.
            ASSERT_TRUE(r.ok()) << r.error().text();
            // One request for the refusal and one for the accepted attempt; in the lockout case
            // the count stays at one.
            EXPECT_EQ(received().size(), 2u);
            EXPECT_EQ(a.lastPINFailure(), platform::TimePoint{});
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().text(), "PIN unlock failed earlier today, retry tomorrow");
            EXPECT_EQ(log(), "PIN unlock failed earlier today at 10:15:30 - not retrying until tomorrow to avoid lockout\n");
            EXPECT_EQ(received().size(), 1u);
            EXPECT_EQ(a.lastPINFailure(), c.refused);
        }
        sim->clearFaults();
    }
}

TEST_F(TerminalOps, SimultaneousUnlocksRunOneAfterTheOther) {
    // If the first unlock is accepted, the second sends the PIN once more and both succeed. If it
    // is refused, the second finds the refusal recorded and fails without a request, so a wrong
    // PIN is not sent twice.
    struct Case {
        const char* name;
        int status;  // of the first, slow answer; 0: the terminal's own (accepted)
        std::size_t pinRequests;
        int successes;
    } cases[] = {
        {"accepted: the second sends the PIN again", 0, 2, 2},
        {"refused: the second meets the lockout", 400, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim->forgetRequests();
        // The first answer takes a while, so that the second call usually finds the lock
        // taken; the outcome is the same either way.
        Fault slow = fault("/api/pin", c.status, R"({"message":"Wrong PIN","statusCode":2100})");
        slow.delayMs = 200;
        sim->addFault(slow);
        TerminalClient& a = agent();
        auto first = std::async(std::launch::async, [&a] { return a.unlockPIN(); });
        // Makes sure the first call's request is the one that uses up the fault, before the second
        // call is started.
        ASSERT_TRUE(waitFor([&] { return received().size() == 1; }));
        auto second = std::async(std::launch::async, [&a] { return a.unlockPIN(); });
        // get() waits for both calls, so the request count below is final.
        const int ok = int(first.get().ok()) + int(second.get().ok());
        EXPECT_EQ(ok, c.successes);
        EXPECT_EQ(received().size(), c.pinRequests);
        sim->clearFaults();
    }
}

// ---- Readiness check --------------------------------------------------------------------

TEST_F(TerminalOps, ReadinessAsksForTheStatus) {
    Config c = config();
    c.RequestID = "REQ-1";  // not sent with the status request
    TerminalClient& a = agent(c);
    auto r = a.checkPOSStatus();
    ASSERT_TRUE(r.ok()) << r.error().text();
    // The returned id is the business unit code; the name appears only in the log line.
    EXPECT_EQ(*r, "BU-0001");
    EXPECT_EQ(log(), "POS terminal ready: BU-0001 (Demo Trgovina d.o.o.)\n");
    auto reqs = received();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/api/status");
    // The token is the only header of the agent's own here. A GET without a body carries no
    // content type, and the configured RequestID is left out.
    EXPECT_EQ(agentHeaders(reqs[0]),
              (std::map<std::string, std::string>{{"authorization", std::string("Bearer ") + kToken}}));
    EXPECT_EQ(reqs[0].body, "");
}

TEST_F(TerminalOps, ReadinessInDryRunSendsNothing) {
    Config c = config();
    c.DryRun = true;
    auto r = agent(c).checkPOSStatus();
    ASSERT_TRUE(r.ok());
    // A fixed id takes the place of an answer, so callers can go on as if the terminal were ready.
    EXPECT_EQ(*r, "DRYRUN");
    EXPECT_TRUE(received().empty());
    EXPECT_EQ(log(), "");
}

TEST_F(TerminalOps, ReadinessStatusAnswers) {
    // Ready means HTTP 200 with a JSON object, even an empty one, whose id is then empty. The
    // serial number stands in when the unit code is empty. The words about the PIN count only in
    // their exact case, so the lower-case row is an ordinary "not ready" and triggers no unlock.
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string id;      // when ready
        std::string error;   // when not
        std::string logged;
    } cases[] = {
        {"serial number when no unit code", 200, R"({"name":"Shop","businessUnitCode":"","posSerialNumber":"SN-9"})",
         "SN-9", "", "POS terminal ready: SN-9 (Shop)\n"},
        {"any object", 200, "{}", "", "", "POS terminal ready:  ()\n"},
        {"200 that is no JSON", 200, "ready", "", "POS terminal not ready (HTTP 200): ready", ""},
        {"not ready", 503, R"({"message":"Busy","statusCode":2500})", "",
         R"(POS terminal not ready (HTTP 503): {"message":"Busy","statusCode":2500})", ""},
        {"PIN words in lower case", 400, R"({"message":"pin code is required","statusCode":2})", "",
         R"(POS terminal not ready (HTTP 400): {"message":"pin code is required","statusCode":2})", ""},
        {"wrong token", 401, R"({"message":"Unauthorized","statusCode":1401})", "",
         R"(POS terminal not ready (HTTP 401): {"message":"Unauthorized","statusCode":1401})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim->addFault(fault("/api/status", c.status, c.body));
        auto r = agent().checkPOSStatus();
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << r.error().text();
            EXPECT_EQ(*r, c.id);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().text(), c.error);
        }
        // A terminal that is not ready leaves no log line; the whole answer is in the returned
        // error.
        EXPECT_EQ(log(), c.logged);
        sim->clearFaults();
    }
}

// The flow is status, PIN, status again. Code 1500 or the words "PIN code is required" in the
// message start it, whatever the rest of the message says. A refused PIN ends it before the second
// status request. With no PIN configured the unlock succeeds without sending anything, so the
// status is asked twice and the second answer decides.
TEST_F(TerminalOps, ReadinessUnlocksALockedTerminal) {
    const std::string locked1500 = R"({"message":"","statusCode":1500})";
    const std::string lockedWords = R"({"message":"Error: PIN code is required!","statusCode":7})";
    const std::string wrongPin = R"({"message":"Wrong PIN","statusCode":2100})";
    Fault drop = fault("/api/status", 0, "");
    // In the table this follows a 400 fault for the same endpoint: the first status request gets
    // the 400 and the retry loses its connection. The order of faults in each row therefore
    // matters.
    drop.drop = true;
    const std::string needs = "POS terminal requires PIN unlock\n";
    const std::string unlocking = "Unlocking security element with PIN...\n";
    const std::string unlocked = "Security element unlocked successfully\n";
    struct Case {
        const char* name;
        std::vector<Fault> faults;     // on top of the terminal's own behaviour
        bool lockedTerminal;
        std::string pin;               // configured
        std::string result;            // id, or the error
        bool ok;
        std::string logged;
        std::vector<std::string> paths;
    } cases[] = {
        {"the terminal's own lock", {}, true, kPin, "BU-0001", true,
         needs + unlocking + unlocked + "POS terminal ready after PIN unlock: BU-0001\n",
         {"/api/status", "/api/pin", "/api/status"}},
        {"code 1500 with an empty message", {fault("/api/status", 400, locked1500)}, false, kPin, "BU-0001", true,
         needs + unlocking + unlocked + "POS terminal ready after PIN unlock: BU-0001\n",
         {"/api/status", "/api/pin", "/api/status"}},
        {"the words in any message", {fault("/api/status", 403, lockedWords)}, false, kPin, "BU-0001", true,
         needs + unlocking + unlocked + "POS terminal ready after PIN unlock: BU-0001\n",
         {"/api/status", "/api/pin", "/api/status"}},
        {"PIN refused", {fault("/api/pin", 400, wrongPin)}, true, kPin,
         "PIN unlock failed: PIN unlock failed (HTTP 400): Wrong PIN", false,
         needs + unlocking + "PIN ERROR (HTTP 400, Code 2100): Wrong PIN - Will not retry until tomorrow\n",
         {"/api/status", "/api/pin"}},
        {"no PIN configured", {}, true, "", "status check failed after PIN unlock (HTTP 400)", false, needs,
         {"/api/status", "/api/status"}},
        {"second request fails", {fault("/api/status", 400, locked1500), drop}, false, kPin,
         "status retry failed: Get \"", false, needs + unlocking + unlocked,
         {"/api/status", "/api/pin", "/api/status"}},
        {"second answer not ready", {fault("/api/status", 400, locked1500), fault("/api/status", 503, "down")}, false,
         kPin, "status check failed after PIN unlock (HTTP 503)", false, needs + unlocking + unlocked,
         {"/api/status", "/api/pin", "/api/status"}},
        {"second answer no JSON", {fault("/api/status", 400, locked1500), fault("/api/status", 200, "ok")}, false,
         kPin, "status check failed after PIN unlock (HTTP 200)", false, needs + unlocking + unlocked,
         {"/api/status", "/api/pin", "/api/status"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new simulator for each case, because a successful unlock in one row would leave the
        // terminal open for the next, and unused faults would carry over.
        sim.reset();
        startSim(c.lockedTerminal);
        for (const auto& f : c.faults) sim->addFault(f);
        Config cfg = config();
        cfg.PINCode = c.pin;
        auto r = agent(cfg).checkPOSStatus();
        if (c.ok) {
            ASSERT_TRUE(r.ok()) << r.error().text();
            EXPECT_EQ(*r, c.result);
        } else {
            ASSERT_FALSE(r.ok());
            // A prefix is enough, since the dropped connection ends in the HTTP client's own
            // words.
            EXPECT_THAT(r.error().text(), StartsWith(c.result));
        }
        EXPECT_EQ(log(), c.logged);
        std::vector<std::string> paths;
        for (const auto& q : received()) paths.push_back(q.target);
        // The targets in order show which steps were taken and where the flow stopped, which the
        // result alone does not tell.
        EXPECT_EQ(paths, c.paths);
        expectPinHidden(r.ok() ? "" : r.error().text());
    }
}

TEST_F(TerminalOps, ReadinessMeetsTheSameDayLockout) {
    sim.reset();
    startSim(true);
    sim->addFault(fault("/api/pin", 400, R"({"message":"Wrong PIN","statusCode":2100})"));
    clock->set(localTime(2025, 3, 7, 10, 15, 30));
    TerminalClient& a = agent();
    // The first check runs into the lock, sends the PIN and has it refused at 10:15:30. The same
    // client must be used below, because it is the one that remembers the refusal.
    ASSERT_FALSE(a.checkPOSStatus().ok());
    clock->set(localTime(2025, 3, 7, 11, 0, 0));
    ta->logSink->clear();
    sim->forgetRequests();

    auto r = a.checkPOSStatus();
    ASSERT_FALSE(r.ok());
    // The text repeats itself because the check puts its own prefix before the complete error of
    // the unlock.
    EXPECT_EQ(r.error().text(), "PIN unlock failed: PIN unlock failed earlier today, retry tomorrow");
    EXPECT_EQ(log(), "POS terminal requires PIN unlock\n"
                     "PIN unlock failed earlier today at 10:15:30 - not retrying until tomorrow to avoid lockout\n");
    // Only the first status request goes out: the lockout stops the PIN from being sent, and the
    // failed unlock stops the second status request.
    ASSERT_EQ(received().size(), 1u);
    EXPECT_EQ(received()[0].target, "/api/status");
}

TEST_F(TerminalOps, ReadinessFailuresBeforeAnAnswer) {
    struct Case {
        const char* name;
        std::string endpoint;
        const char* prefix;
    } cases[] = {
        {"request cannot be built", "http://127.0.0.1:x/api/invoices", "failed to create status request: "},
        {"terminal unreachable", "http://127.0.0.1:" + std::to_string(closedPort()) + "/api/invoices",
         "status request failed: Get \""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config cfg = config();
        cfg.Endpoint = c.endpoint;
        auto r = agent(cfg).checkPOSStatus();
        ASSERT_FALSE(r.ok());
        EXPECT_THAT(r.error().text(), StartsWith(c.prefix));
        // No unlock is attempted either, since only an answer from the terminal can say that a PIN
        // is needed; the attempt would have left its "Unlocking" line.
        EXPECT_EQ(log(), "");
    }
}

// ---- Invoice lookup ---------------------------------------------------------------------

TEST_F(TerminalOps, LookupFetchesASignedInvoice) {
    // Signed once, before the loop. Each pass makes a new client, and the invoice is found because
    // it is kept by the simulator.
    auto signed_ = agent().sendToAPI(sampleInvoice());
    ASSERT_TRUE(signed_.ok()) << signed_.error().text();
    for (std::string requestId : {"", "REQ-9"}) {
        SCOPED_TRACE(requestId);
        sim->forgetRequests();
        Config c = config();
        c.RequestID = requestId;
        c.DryRun = true;  // a lookup is made all the same
        auto r = agent(c).getInvoiceDetails(signed_->invoiceNumber);
        ASSERT_TRUE(r.ok()) << r.error().text();
        EXPECT_EQ(r->invoiceResponse.invoiceNumber, signed_->invoiceNumber);
        EXPECT_EQ(r->invoiceResponse.sdcDateTime, signed_->sdcDateTime);
        EXPECT_EQ(r->invoiceRequest.buyerId, "TEST123456");
        // The log takes the time from the fetched record; it equals the one returned at signing,
        // which the check above has established.
        EXPECT_EQ(log(), "Fetching invoice details for refund: " + signed_->invoiceNumber +
                             "\nSuccessfully fetched invoice " + signed_->invoiceNumber +
                             ", sdcDateTime: " + signed_->sdcDateTime + "\n");
        auto reqs = received();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].method, "GET");
        EXPECT_EQ(reqs[0].target, "/api/invoices/" + signed_->invoiceNumber);
        std::map<std::string, std::string> want = {{"authorization", std::string("Bearer ") + kToken}};
        if (!requestId.empty()) want["requestid"] = requestId;
        EXPECT_EQ(agentHeaders(reqs[0]), want);
        EXPECT_EQ(console(), "");
    }
}

TEST_F(TerminalOps, LookupUrlUsesTheTrimmedBaseAndTheNumberUnchanged) {
    // Only an endpoint ending exactly in /api/invoices has that part removed. With a trailing
    // slash the whole endpoint stays as the base, hence the doubled path in the second row. The
    // number is appended as given: %2F is not encoded again and ?x=1 stays a query.
    struct Case {
        std::string path;    // of the endpoint
        std::string number;
        std::string target;  // as the terminal receives it
    } cases[] = {
        {"/api/invoices", "ABC12XYZ-ABC12XYZ-40", "/api/invoices/ABC12XYZ-ABC12XYZ-40"},
        {"/api/invoices/", "ABC12XYZ-ABC12XYZ-40", "/api/invoices//api/invoices/ABC12XYZ-ABC12XYZ-40"},
        {"", "N-1", "/api/invoices/N-1"},
        {"/api/invoices", "A%2FB?x=1", "/api/invoices/A%2FB?x=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.number);
        sim->forgetRequests();
        Config cfg = config();
        cfg.Endpoint = sim->baseUrl() + c.path;
        auto r = agent(cfg).getInvoiceDetails(c.number);
        // None of these numbers exists in the simulator, so a 404 is expected throughout; what the
        // test is after is the target it received.
        ASSERT_FALSE(r.ok());
        EXPECT_THAT(r.error().text(), StartsWith("API returned HTTP 404: {\"message\":\""));
        ASSERT_EQ(received().size(), 1u);
        EXPECT_EQ(received()[0].target, c.target);
    }
}

TEST_F(TerminalOps, LookupFailures) {
    Fault cut;
    cut.endpoint = "/api/invoices/*";
    cut.status = 200;
    cut.body = R"({"invoiceRequest":{},"invoiceResponse":{"invoiceNumber":"N-1"}})";
    // Ten bytes of a valid answer. Unlike a submission, which goes on to parse what arrived, the
    // lookup reports a cut body as "failed to read response".
    cut.truncateAt = 10;
    cut.count = 1;
    Fault dropped = fault("/api/invoices/*", 0, "");
    dropped.drop = true;
    struct Case {
        const char* name;
        // Unset for the rows that need no altered answer: the simulator itself does not know N-1,
        // and the last two rows do not reach it.
        std::optional<Fault> fault;
        std::string endpoint;  // empty: the terminal
        std::string error;     // a prefix when it ends in a space or quote
    } cases[] = {
        {"not found", std::nullopt, "", R"(API returned HTTP 404: {"message":"Invoice N-1 not found","statusCode":2404})"},
        {"server error", fault("/api/invoices/*", 500, "oops"), "", "API returned HTTP 500: oops"},
        {"not an answer", fault("/api/invoices/*", 200, "[]"), "", "failed to parse response: "},
        {"body cut short", cut, "", "failed to read response: "},
        {"connection dropped", dropped, "", "failed to fetch invoice: Get \""},
        {"unreachable", std::nullopt, "http://127.0.0.1:" + std::to_string(closedPort()) + "/api/invoices",
         "failed to fetch invoice: Get \""},
        {"request cannot be built", std::nullopt, "http://127.0.0.1:x/api/invoices", "failed to create request: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fault) sim->addFault(*c.fault);
        Config cfg = config();
        if (!c.endpoint.empty()) cfg.Endpoint = c.endpoint;
        auto r = agent(cfg).getInvoiceDetails("N-1");
        ASSERT_FALSE(r.ok());
        // Error texts ending in a space or a quote are prefixes, followed by the parser's or the
        // HTTP client's own words. The others are complete and compared exactly.
        const char last = c.error.back();
        if (last == ' ' || last == '"')
            EXPECT_THAT(r.error().text(), StartsWith(c.error));
        else
            EXPECT_EQ(r.error().text(), c.error);
        // The line is written before the request is built, so it appears even for the bad port.
        // The failure itself is not logged.
        EXPECT_EQ(log(), "Fetching invoice details for refund: N-1\n");
        EXPECT_EQ(console(), "");
        sim->clearFaults();
    }
}

TEST_F(TerminalOps, LookupOfAnObjectWithoutTheKeysGivesAnEmptyRecord) {
    sim->addFault(fault("/api/invoices/*", 200, R"({"other":1})"));
    auto r = agent().getInvoiceDetails("N-1");
    // Missing keys are no error in a lookup, while a submission answer without an invoice number
    // is one. Callers have to check for an empty number or sdcDateTime themselves.
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->invoiceResponse.invoiceNumber, "");
    EXPECT_EQ(r->invoiceResponse.sdcDateTime, "");
    EXPECT_EQ(log(), "Fetching invoice details for refund: N-1\nSuccessfully fetched invoice , sdcDateTime: \n");
}

}  // namespace
}  // namespace kvx
