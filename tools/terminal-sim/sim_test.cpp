// The stand-in terminal over HTTP: signing, refusals, the lock, lookups, the control
// endpoints and the faults it can be told to produce.
#include <gtest/gtest.h>
#include <httplib.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>

#include "terminal-sim/sim.h"

namespace termsim {
namespace {

// start() gives this token to a terminal whose options name none, and auth() sends the same one,
// so the two must stay in step.
constexpr const char* kToken = "sim-token-0123456789";
// start() sets this PIN on each terminal it creates. The log test also counts on its length: it
// expects body-bytes=4 for the request that carries it.
constexpr const char* kPin = "2468";

// The totals must add up: 20.5 for one Kafa and 2 * 5 = 10 for Voda make the 30.5 paid in cash.
// The labels are Cyrillic letters; RefusesInvalidInvoices swaps in a Latin look-alike to get an
// unknown label. Tests compare this text byte for byte with the recorded body, so the line breaks
// in it count as well.
const char* kInvoice = R"({"invoiceRequest":{"invoiceType":"Normal","transactionType":"Sale",
  "payment":[{"amount":30.5,"paymentType":"Cash"}],
  "items":[{"name":"Kafa","gtin":"12345678","labels":["Е"],"totalAmount":20.5,"unitPrice":20.5,"quantity":1},
           {"name":"Voda","labels":["А"],"totalAmount":10,"unitPrice":5,"quantity":2}],
  "cashier":"Ana"}})";

// Each test gets a running terminal and a client connected to it. A test that needs other options
// calls start() again, which replaces both.
class Sim : public ::testing::Test {
protected:
    void SetUp() override { start({}); }

    // Port 0 lets the system pick a free port, so tests can run side by side. An empty token is
    // filled in here, so a terminal without a token can't be had through this method;
    // ChecksTheBearerToken builds its own. A failed ASSERT leaves only this method, not the test
    // that called it.
    void start(Options o) {
        o.port = 0;
        if (o.token.empty()) o.token = kToken;
        o.pin = kPin;
        sim = std::make_unique<TerminalSim>(o);
        std::string error;
        ASSERT_TRUE(sim->start(&error)) << error;
        // The port is known only once the terminal has started, and a restarted one may have
        // another, so the client is made anew each time.
        http = std::make_unique<httplib::Client>("127.0.0.1", sim->port());
    }

    httplib::Headers auth() const { return {{"Authorization", std::string("Bearer ") + kToken}}; }

    // The result is false when no complete answer came, as with a dropped connection or a timeout.
    // Tests that expect an answer may read the status through it only when there is one.
    httplib::Result post(const std::string& path, const std::string& body, const char* type = "application/json") {
        return http->Post(path.c_str(), auth(), body, type);
    }
    httplib::Result get(const std::string& path) { return http->Get(path.c_str(), auth()); }
    // Sends no Authorization header: the control endpoints answer without the token, even on a
    // terminal that demands one elsewhere.
    httplib::Result control(const std::string& what, const std::string& body = "") {
        return http->Post(("/_control/" + what).c_str(), body, "application/json");
    }

    // Declared before the client, so it is destroyed after it: the client's connection closes
    // first and the terminal stops last.
    std::unique_ptr<TerminalSim> sim;
    std::unique_ptr<httplib::Client> http;
};

// A fault that sets each field here comes back with the values given, and a malformed one is
// refused with a reason.
TEST(FaultGrammar, ReadsAndRefuses) {
    std::string why;
    auto f = parseFault(R"({"endpoint":"/api/invoices","method":"POST","delayMs":5,"status":503,"body":"x",
        "contentType":"text/plain","location":"/y","drop":false,"truncateAt":3,"count":2})", &why);
    ASSERT_TRUE(f) << why;
    EXPECT_EQ(f->endpoint, "/api/invoices");
    EXPECT_EQ(f->method, "POST");
    EXPECT_EQ(f->delayMs, 5);
    EXPECT_EQ(f->status, 503);
    EXPECT_EQ(f->body, "x");
    EXPECT_EQ(f->contentType, "text/plain");
    EXPECT_EQ(f->location, "/y");
    EXPECT_EQ(f->truncateAt, 3);
    EXPECT_EQ(f->count, 2);

    // In order: no JSON, not an object, no endpoint, an endpoint without its leading slash, a
    // status of the wrong type, an unknown key, a negative count and a status out of range.
    for (const char* bad : {"", "[]", R"({"status":500})", R"({"endpoint":"api"})",
                            R"({"endpoint":"/a","status":"500"})", R"({"endpoint":"/a","colour":1})",
                            R"({"endpoint":"/a","count":-1})", R"({"endpoint":"/a","status":42})"}) {
        // Cleared for each input, or the reason left by the one before would satisfy the check
        // below.
        why.clear();
        EXPECT_FALSE(parseFault(bad, &why)) << bad;
        EXPECT_FALSE(why.empty()) << bad;
    }
}

// Follows one sale and its refund through signing, lookup and the control list. Both must come
// from the same terminal, since the second number and counter build on the first.
TEST_F(Sim, SignsAndNumbersInvoices) {
    auto r1 = post("/api/invoices", kInvoice);
    ASSERT_TRUE(r1);
    ASSERT_EQ(r1->status, 200) << r1->body;
    Json a = Json::parse(r1->body);
    EXPECT_EQ(a["invoiceNumber"], "ABCD1234-ABCD1234-1");
    // The first figure counts invoices of this kind, the second counts all of them. The refund
    // below gets 1/2: the first of its kind, the second in total.
    EXPECT_EQ(a["invoiceCounter"], "1/1ПП");
    EXPECT_EQ(a["messages"], "Success");
    EXPECT_EQ(a["totalAmount"], 30.5);
    // Fields without a value are counted too: they are sent as null, not left out, as the image
    // field below shows.
    EXPECT_EQ(a.size(), 26u);
    EXPECT_TRUE(a["invoiceImagePngBase64"].is_null());
    EXPECT_EQ(a["taxItems"].size(), 2u);
    EXPECT_EQ(a["taxItems"][0]["label"], "Е");
    // The price includes the tax, so the tax is 20.5 * 17 / 117 = 2.97863..., rounded to four
    // decimals.
    EXPECT_EQ(a["taxItems"][0]["amount"], 2.9786);  // 20.5 * 17 / 117
    EXPECT_EQ(a["taxItems"][1]["amount"], 0.0);
    // Milliseconds and a numeric offset are both required; sdcPoint() below relies on the same
    // shape.
    const std::string sdc = a["sdcDateTime"];
    EXPECT_TRUE(std::regex_match(sdc, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)"))) << sdc;
    const std::string journal = a["journal"];
    EXPECT_NE(journal.find("Kafa (Е)\n"), std::string::npos) << journal;
    EXPECT_NE(journal.find("SDC invoice no:      ABCD1234-ABCD1234-1\n"), std::string::npos) << journal;

    // A refund of it: its own counter by transaction type, the total counter goes on.
    Json refund = Json::parse(kInvoice);
    refund["invoiceRequest"]["transactionType"] = "Refund";
    // A refund has to name the invoice it refunds; without the number it is refused with 2808, as
    // RefusesInvalidInvoices shows.
    refund["invoiceRequest"]["referentDocumentNumber"] = a["invoiceNumber"];
    refund["invoiceRequest"]["referentDocumentDT"] = a["sdcDateTime"];
    auto r2 = post("/api/invoices", refund.dump());
    ASSERT_EQ(r2->status, 200) << r2->body;
    Json b = Json::parse(r2->body);
    EXPECT_EQ(b["invoiceNumber"], "ABCD1234-ABCD1234-2");
    EXPECT_EQ(b["invoiceCounter"], "1/2ПР");
    // The amount was sent as a positive 30.5; the sign in the journal comes from the transaction
    // type.
    EXPECT_NE(b["journal"].get<std::string>().find("Total purchase:                   -30.50"), std::string::npos);

    auto look = get("/api/invoices/ABCD1234-ABCD1234-1");
    ASSERT_EQ(look->status, 200);
    Json d = Json::parse(look->body);
    // A lookup gives back the request as it was sent and, below, the very answer the client got
    // when it was signed.
    EXPECT_EQ(d["invoiceRequest"], Json::parse(kInvoice)["invoiceRequest"]);
    EXPECT_EQ(d["invoiceResponse"], a);
    EXPECT_EQ(get("/api/invoices/ABCD1234-ABCD1234-9")->status, 404);

    auto list = http->Get("/_control/invoices");
    Json inv = Json::parse(list->body);
    ASSERT_EQ(inv.size(), 2u);
    // Compared as text, not as parsed JSON: the control list keeps the body exactly as received,
    // spacing included.
    EXPECT_EQ(inv[0]["requestBody"], kInvoice);
    EXPECT_EQ(inv[1]["invoiceNumber"], "ABCD1234-ABCD1234-2");
}

// Without a counter the number ends in six capital letters, so a client can't work out the next
// one. The numbers must still differ from each other and be found by lookup.
TEST_F(Sim, NumbersWithoutACounter) {
    Options o;
    o.identity.numberWithCounter = false;
    start(o);
    std::set<std::string> numbers;
    for (int i = 0; i < 3; ++i) {
        auto r = post("/api/invoices", kInvoice);
        ASSERT_EQ(r->status, 200) << r->body;
        const std::string n = Json::parse(r->body)["invoiceNumber"];
        EXPECT_TRUE(std::regex_match(n, std::regex("ABCD1234-ABCD1234-[A-Z]{6}"))) << n;
        EXPECT_EQ(get("/api/invoices/" + n)->status, 200);
        numbers.insert(n);
    }
    // The set drops duplicates, so three entries mean that no number was given twice.
    EXPECT_EQ(numbers.size(), 3u);
}

TEST_F(Sim, SignsThenAnswersLate) {
    // The client gives up before the answer comes; the journal has the invoice all the same.
    control("fault", R"({"endpoint":"/api/invoices","afterHandling":true,"delayMs":3000,"count":1})");
    http->set_read_timeout(std::chrono::milliseconds(300));
    EXPECT_FALSE(post("/api/invoices", kInvoice));
    ASSERT_EQ(sim->invoices().size(), 1u);  // signed before the answer was held back
    // The fault had a count of 1 and is spent, so this lookup is answered at once, within the
    // short timeout that still applies to the client.
    auto look = get("/api/invoices/ABCD1234-ABCD1234-1");
    ASSERT_EQ(look->status, 200);
    EXPECT_EQ(Json::parse(look->body)["invoiceRequest"], Json::parse(kInvoice)["invoiceRequest"]);
}

TEST_F(Sim, RendersTheAskedFormat) {
    // The format names differ in case on purpose: the terminal takes them whatever their case. The
    // key is the one answer field that must then hold a string.
    struct Case {
        const char* format;
        const char* key;
    } cases[] = {{"Png", "invoiceImagePngBase64"}, {"pdf", "invoiceImagePdfBase64"}, {"HTML", "invoiceImageHtml"}};
    for (const auto& c : cases) {
        Json body = Json::parse(kInvoice);
        body["renderReceiptImage"] = true;
        body["receiptImageFormat"] = c.format;
        body["receiptLayout"] = "Slip";
        auto r = post("/api/invoices", body.dump());
        ASSERT_EQ(r->status, 200) << r->body;
        Json a = Json::parse(r->body);
        // Checks all three fields each time, so a format that filled a second field as well would
        // fail.
        for (const char* k : {"invoiceImagePngBase64", "invoiceImagePdfBase64", "invoiceImageHtml"})
            EXPECT_EQ(a[k].is_string(), std::string(k) == c.key) << c.format << " " << k;
    }
    // What it keeps for lookups carries no images.
    for (const auto& inv : sim->invoices()) EXPECT_TRUE(inv.response["invoiceImageHtml"].is_null());
}

TEST_F(Sim, RefusesInvalidInvoices) {
    // Each case changes one valid invoice and gives the whole modelState expected for it. Arrays
    // compare in order, so the order of properties and of codes is part of what is checked.
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        std::string modelState;
    } cases[] = {
        {"no items", [](Json& j) { j["invoiceRequest"]["items"] = Json::array(); },
         R"([{"property":"items","errors":["2805"]}])"},
        {"bad item and unknown label",
         [](Json& j) {
             // Two different items are at fault here, yet their codes end up in a single entry for
             // "items": 2806 for the quantity sent as text, 2807 for the label.
             j["invoiceRequest"]["items"][0]["quantity"] = "1";
             j["invoiceRequest"]["items"][1]["labels"] = Json::array({"E"});
         },
         R"([{"property":"items","errors":["2806","2807"]}])"},
        {"types and payment",
         [](Json& j) {
             // Three faults in one invoice are all reported together; checking doesn't stop at the
             // first.
             j["invoiceRequest"]["invoiceType"] = "Fancy";
             j["invoiceRequest"]["transactionType"] = "Gift";
             j["invoiceRequest"].erase("payment");
         },
         R"([{"property":"invoiceType","errors":["2801"]},{"property":"transactionType","errors":["2802"]},)"
         R"({"property":"payment","errors":["2803"]}])"},
        {"refund without its invoice", [](Json& j) { j["invoiceRequest"]["transactionType"] = "Refund"; },
         R"([{"property":"referentDocumentNumber","errors":["2808"]}])"},
        {"unknown rendering",
         [](Json& j) {
             // These two keys sit beside invoiceRequest, not inside it, as in
             // RendersTheAskedFormat.
             j["renderReceiptImage"] = true;
             j["receiptImageFormat"] = "Gif";
         },
         R"([{"property":"receiptImageFormat","errors":["2809"]}])"},
        {"no invoice", [](Json& j) { j.erase("invoiceRequest"); }, R"([{"property":"invoiceRequest","errors":["2800"]}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Parsed afresh for each case, so a change never carries over to the next.
        Json body = Json::parse(kInvoice);
        c.change(body);
        auto r = post("/api/invoices", body.dump());
        ASSERT_EQ(r->status, 400);
        Json e = Json::parse(r->body);
        EXPECT_EQ(e["message"], "Invalid request");
        EXPECT_EQ(e["statusCode"], 2000);
        EXPECT_EQ(e["modelState"], Json::parse(c.modelState));
    }
    auto notJson = post("/api/invoices", "{not json");
    EXPECT_EQ(notJson->status, 400);
    EXPECT_EQ(Json::parse(notJson->body)["statusCode"], 2000);
    // None of the refused requests was signed, so none used up a number.
    EXPECT_TRUE(sim->invoices().empty());
}

TEST_F(Sim, ChecksTheBearerToken) {
    // The last path names an invoice that doesn't exist and still gets 401, not 404: the token is
    // checked before the lookup.
    for (const char* path : {"/api/status", "/api/settings", "/api/attention", "/api/invoices/X"}) {
        auto r = http->Get(path, httplib::Headers{{"Authorization", "Bearer wrong"}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 401) << path;
        EXPECT_EQ(r->body, R"({"message":"Invalid or missing bearer token","statusCode":1401})");
    }
    // These two carry no Authorization header at all. The PIN is the right one and is refused all
    // the same.
    EXPECT_EQ(http->Post("/api/pin", kPin, "text/plain")->status, 401);
    EXPECT_EQ(http->Post("/api/invoices", kInvoice, "application/json")->status, 401);


    // Without a configured token any request is accepted.
    Options any;
    any.port = 0;
    // Built by hand because start() would fill in the token. Passing nullptr to its start() shows
    // that the error text is optional.
    TerminalSim open(any);
    ASSERT_TRUE(open.start(nullptr));
    httplib::Client c("127.0.0.1", open.port());
    EXPECT_EQ(c.Get("/api/status")->status, 200);
}

// Compares bodies as exact text, so key order and spacing are checked along with the codes.
TEST_F(Sim, LockAndPin) {
    ASSERT_EQ(control("lock")->status, 200);
    auto status = get("/api/status");
    EXPECT_EQ(status->status, 400);
    EXPECT_EQ(status->body, R"({"message":"PIN code is required","statusCode":1500})");
    // An invoice refused for the lock carries a modelState naming the PIN; the status refusal
    // above has only the message and the code.
    auto refused = post("/api/invoices", kInvoice);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(refused->body,
              R"({"message":"PIN code is required","statusCode":1500,"modelState":[{"property":"PIN","errors":["1500"]}]})");

    auto wrong = post("/api/pin", "1111", "text/plain");
    EXPECT_EQ(wrong->status, 400);
    EXPECT_EQ(wrong->body, R"({"message":"Wrong PIN","statusCode":2100})");
    // A wrong PIN leaves the lock as it was; only the right one below opens it.
    EXPECT_TRUE(sim->locked());

    auto right = post("/api/pin", kPin, "text/plain");
    EXPECT_EQ(right->status, 200);
    // The answer is a JSON string, so the quotes belong to the body.
    EXPECT_EQ(right->body, "\"0100\"");
    EXPECT_FALSE(sim->locked());
    Json s = Json::parse(get("/api/status")->body);
    for (const char* k : {"tin", "name", "address", "city", "country", "businessUnitCode", "posSerialNumber",
                          "softwareVersion", "sdcDateTime", "uid"})
        EXPECT_TRUE(s[k].is_string()) << k;
    EXPECT_EQ(s["gsc"], Json::array({"0000"}));
}

TEST_F(Sim, SettingsAndAttention) {
    auto settings = get("/api/settings");
    ASSERT_EQ(settings->status, 200);
    Json j = Json::parse(settings->body);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    // The settings keep the order they were written in. A JSON type that sorts its keys would pass
    // the other checks here and fail this one.
    EXPECT_FALSE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_TRUE(j["printer"].is_object());
    EXPECT_TRUE(j["receiptLayouts"].is_array());

    auto attention = get("/api/attention");
    EXPECT_EQ(attention->status, 200);
    // The answer to this call is the status alone, with an empty body.
    EXPECT_EQ(attention->body, "");
}

TEST_F(Sim, FaultsThroughTheControlEndpoint) {
    // With a count of 2 the fault answers two requests and is gone; the third gets the real
    // status.
    ASSERT_EQ(control("fault", R"({"endpoint":"/api/status","status":503,"body":"down","contentType":"text/plain","count":2})")->status, 200);
    EXPECT_EQ(get("/api/status")->status, 503);
    auto second = get("/api/status");
    EXPECT_EQ(second->status, 503);
    EXPECT_EQ(second->body, "down");
    EXPECT_EQ(second->get_header_value("Content-Type"), "text/plain");
    EXPECT_EQ(get("/api/status")->status, 200);  // used up

    // The star matches any path below /api/, and without a count the fault stays until it is
    // cleared. The control endpoints lie outside that path, so "clear" still gets through.
    control("fault", R"({"endpoint":"/api/*","method":"GET","drop":true})");
    EXPECT_FALSE(get("/api/settings"));
    EXPECT_FALSE(get("/api/attention"));
    EXPECT_EQ(post("/api/invoices", kInvoice)->status, 200);  // POST is not matched
    control("clear");
    EXPECT_EQ(get("/api/settings")->status, 200);

    // The client doesn't follow redirects unless told to, so the test sees the 302 itself and not
    // the page it points to.
    control("fault", R"({"endpoint":"/api/status","status":302,"location":"/api/attention","count":1})");
    auto moved = get("/api/status");
    EXPECT_EQ(moved->status, 302);
    EXPECT_EQ(moved->get_header_value("Location"), "/api/attention");

    // Signed, then answered with an error: the client sees a failure, the terminal has the invoice.
    control("fault", R"({"endpoint":"/api/invoices","afterHandling":true,"status":500,"body":"","count":1})");
    EXPECT_EQ(post("/api/invoices", kInvoice)->status, 500);
    control("fault", R"({"endpoint":"/api/invoices","afterHandling":true,"drop":true,"count":1})");
    EXPECT_FALSE(post("/api/invoices", kInvoice));
    // No afterHandling here, yet the invoice is signed: only the answer is cut, after 20 bytes,
    // and the client reports a failure instead of handing over the part it got.
    control("fault", R"({"endpoint":"/api/invoices","truncateAt":20,"count":1})");
    EXPECT_FALSE(post("/api/invoices", kInvoice));
    // Four were signed: the POST the GET fault let through, the one answered with 500, the one
    // dropped and the one cut short. Only the first looked like a success to the client.
    EXPECT_EQ(sim->invoices().size(), 4u);

    auto bad = control("fault", R"({"endpoint":"/x","colour":1})");
    EXPECT_EQ(bad->status, 400);
    EXPECT_EQ(http->Get("/_control/nothing")->status, 404);
}

TEST_F(Sim, RecordsRequestsAsReceived) {
    httplib::Headers h = auth();
    // Sent as RequestId and asked for below as requestid: recorded headers are found whatever
    // their case.
    h.emplace("RequestId", "R-1");
    http->Post("/api/pin", h, kPin, "text/plain");
    http->Get("/api/invoices/A%2FB?x=1", auth());
    auto reqs = sim->requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/api/pin");
    EXPECT_EQ(reqs[0].body, kPin);
    EXPECT_EQ(reqs[0].header("requestid"), "R-1");
    EXPECT_EQ(reqs[0].header("content-type"), "text/plain");
    // The client didn't send this one. The HTTP library's server adds it to the headers of a
    // request, and the record must hold only what came over the wire.
    EXPECT_FALSE(reqs[0].header("REMOTE_ADDR"));
    // The target is the raw one: %2F isn't decoded to a slash, and the query stays attached.
    EXPECT_EQ(reqs[1].target, "/api/invoices/A%2FB?x=1");

    Json list = Json::parse(http->Get("/_control/requests")->body);
    ASSERT_EQ(list.size(), 2u);  // control requests are not recorded
    EXPECT_EQ(list[0]["path"], "/api/pin");
    EXPECT_EQ(list[0]["body"], kPin);
    // Empties the record of requests, so a test can start counting again on a running terminal.
    control("forget");
    EXPECT_TRUE(sim->requests().empty());
}

TEST_F(Sim, LogNeverShowsTokenOrPin) {
    // The process id keeps test runs on one machine from writing to the same file.
    const auto path = std::filesystem::temp_directory_path() / ("terminal-sim-log-" + std::to_string(::getpid()));
    // A file left by an earlier process with the same id would spoil the line count below.
    std::filesystem::remove(path);
    Options o;
    o.logPath = path.string();
    sim.reset();
    start(o);
    post("/api/pin", kPin, "text/plain");
    http->Get("/api/status", httplib::Headers{{"Authorization", "Bearer wrong-token-value"}});
    // The terminal is destroyed before the file is read, so nothing is still being written to it.
    sim.reset();

    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::filesystem::remove(path);
    const std::string log = text.str();
    // One line for each of the two requests, and none for starting or stopping.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
    // The log tells whether the token was valid and how long the body was, 4 bytes for the PIN,
    // but quotes neither.
    EXPECT_NE(log.find(" POST /api/pin authorization=valid content-type=\"text/plain\" requestid=- body-bytes=4\n"),
              std::string::npos) << log;
    EXPECT_NE(log.find(" GET /api/status authorization=wrong "), std::string::npos) << log;
    // Neither secret may appear, and below not even the wrong token: a rejected one may be a real
    // token mistyped.
    EXPECT_EQ(log.find(kPin), std::string::npos);
    EXPECT_EQ(log.find(kToken), std::string::npos);
    EXPECT_EQ(log.find("wrong-token-value"), std::string::npos);
}

TEST_F(Sim, SignsConcurrentRequestsOnce) {
    constexpr int kClients = 48;
    std::vector<std::future<std::string>> numbers;
    for (int i = 0; i < kClients; ++i)
        numbers.push_back(std::async(std::launch::async, [this] {
            // A client of its own for each thread: sharing one would send the requests one after
            // another, and nothing would run at the same time.
            httplib::Client c("127.0.0.1", sim->port());
            auto r = c.Post("/api/invoices", auth(), kInvoice, "application/json");
            // A failure becomes an empty string, since the result has to be judged on the test's
            // own thread, where the set below collects it.
            return r && r->status == 200 ? Json::parse(r->body)["invoiceNumber"].get<std::string>() : std::string();
        }));
    std::set<std::string> seen;
    for (auto& f : numbers) seen.insert(f.get());
    // 48 entries in the set mean that no two clients got the same number. A number given twice, or
    // two failures, would leave fewer.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kClients));
    EXPECT_FALSE(seen.count(""));
    EXPECT_TRUE(seen.count("ABCD1234-ABCD1234-48"));
}

TEST_F(Sim, StopWakesDelayedRequests) {
    // Ten minutes, far longer than the test may take, so the request can end in time only if
    // stop() wakes it.
    control("fault", R"({"endpoint":"/api/status","delayMs":600000})");
    auto pending = std::async(std::launch::async, [this] {
        httplib::Client c("127.0.0.1", sim->port());
        return static_cast<bool>(c.Get("/api/status", auth()));
    });
    while (sim->requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Called only when the request has been recorded. That happens on arrival, before the delay,
    // so the request is being held at this moment.
    sim->stop();
    EXPECT_FALSE(pending.get());  // dropped, not answered
}

// sdcDateTime ("2025-03-07T14:05:09.042+01:00") as a point in time.
TimePoint sdcPoint(const std::string& text) {
    using namespace std::chrono;
    int y, mo, d, h, mi, s, ms, oh, om;
    char sign;
    // All ten parts must be read, the sign among them. %d reads "042" as 42, so leading zeros do
    // no harm.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c%2d:%2d", &y, &mo, &d, &h, &mi, &s, &ms, &sign, &oh,
                    &om) != 10) {
        ADD_FAILURE() << "not a terminal time: " << text;
        // The failure is recorded but doesn't end the test; the caller goes on with the epoch,
        // which fails its comparisons too.
        return {};
    }
    const auto local = sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
    // The sign applies to hours and minutes alike. In the example above, 14:05:09.042 less one
    // hour gives 13:05:09.042 UTC.
    const auto offset = (sign == '-' ? -1 : 1) * (hours{oh} + minutes{om});
    return TimePoint{local - offset};
}

// The cashier's name serves as a tag: a lookup that finds an invoice shows by it which of several
// with the same number was meant.
std::string invoiceWithCashier(const std::string& cashier) {
    Json body = Json::parse(kInvoice);
    body["invoiceRequest"]["cashier"] = cashier;
    return body.dump();
}

TEST_F(Sim, JournalEvents) {
    // Two invoices, the event, one invoice: what the status says and what lookups find.
    // Lookups name the cashier of the invoice found; empty for 404.
    struct Case {
        // The control endpoint that sets off the event; the body below is what is posted to it.
        const char* path;
        const char* body;
        const char* uid;
        const char* numberAfter;
        // Expected both as the counter of the invoice signed after the event and as the total in
        // the status. It is 1 where the event starts the count again, and 3 where the count goes
        // on after the two before.
        int totalAfter;
        std::vector<std::pair<std::string, std::string>> lookups;
    } cases[] = {
        {"replace-element", R"({"uid":"NEW"})", "NEW", "NEW-NEW-1", 1,
         {{"ABCD1234-ABCD1234-1", "before 1"}, {"ABCD1234-ABCD1234-2", "before 2"}, {"NEW-NEW-1", "after"},
          {"NEW-NEW-2", ""}}},
        {"restart-counter", "", "ABCD1234", "ABCD1234-ABCD1234-1", 1,
         {{"ABCD1234-ABCD1234-1", "after"}, {"ABCD1234-ABCD1234-2", "before 2"}, {"ABCD1234-ABCD1234-3", ""}}},
        {"replace-journal", "", "ABCD1234", "ABCD1234-ABCD1234-3", 3,
         {{"ABCD1234-ABCD1234-1", ""}, {"ABCD1234-ABCD1234-2", ""}, {"ABCD1234-ABCD1234-3", "after"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // A fresh terminal for each case, so its two invoices are numbers 1 and 2 again.
        start({});
        for (const char* cashier : {"before 1", "before 2"})
            ASSERT_EQ(post("/api/invoices", invoiceWithCashier(cashier))->status, 200);
        ASSERT_EQ(control(c.path, c.body)->status, 200);
        auto signedAfter = post("/api/invoices", invoiceWithCashier("after"));
        ASSERT_EQ(signedAfter->status, 200);
        // After a restarted counter this is number 1 for the second time. Lookups then find the
        // newer invoice under it, while number 2 still leads to the old one.
        EXPECT_EQ(Json::parse(signedAfter->body)["invoiceNumber"], c.numberAfter);
        EXPECT_EQ(Json::parse(signedAfter->body)["totalCounter"], c.totalAfter);

        Json status = Json::parse(get("/api/status")->body);
        EXPECT_EQ(status["uid"], c.uid);
        EXPECT_EQ(status["totalInvoices"], c.totalAfter);
        EXPECT_EQ(status["lastInvoiceNumber"], c.numberAfter);
        for (const auto& [number, cashier] : c.lookups) {
            auto r = get("/api/invoices/" + number);
            ASSERT_EQ(r->status, cashier.empty() ? 404 : 200) << number;
            if (!cashier.empty()) {
                Json d = Json::parse(r->body);
                EXPECT_EQ(d["invoiceRequest"]["cashier"], cashier) << number;
                EXPECT_EQ(d["invoiceResponse"]["invoiceNumber"], number);
            }
        }
        EXPECT_EQ(sim->invoices().size(), 3u);  // the history of signing stays whole
    }
    // An empty uid is refused, since the numbers are built from it.
    EXPECT_EQ(control("replace-element", R"({"uid":""})")->status, 400);
}

// Invoices for another till draw on the same counter: own 1, foreign 2 and 3, own 4. A client sees
// a gap in its own numbers and can look up what fills it.
TEST_F(Sim, SignsForAnotherTill) {
    ASSERT_EQ(post("/api/invoices", kInvoice)->status, 200);
    auto foreign = control("sign-foreign", invoiceWithCashier("other till"));
    ASSERT_EQ(foreign->status, 200) << foreign->body;
    EXPECT_EQ(Json::parse(foreign->body)["invoiceNumber"], "ABCD1234-ABCD1234-2");
    // The same operation without HTTP; it goes on with the same counter and leaves no entry in the
    // record of requests.
    auto inProcess = sim->signForeign(invoiceWithCashier("other till"));
    ASSERT_TRUE(inProcess);
    EXPECT_EQ((*inProcess)["invoiceNumber"], "ABCD1234-ABCD1234-3");
    auto own = post("/api/invoices", kInvoice);
    EXPECT_EQ(Json::parse(own->body)["invoiceNumber"], "ABCD1234-ABCD1234-4");

    auto looked = get("/api/invoices/ABCD1234-ABCD1234-2");
    ASSERT_EQ(looked->status, 200);
    EXPECT_EQ(Json::parse(looked->body)["invoiceRequest"]["cashier"], "other till");

    std::vector<bool> marks;
    for (const auto& inv : sim->invoices()) marks.push_back(inv.foreign);
    EXPECT_EQ(marks, (std::vector<bool>{false, true, true, false}));
    Json list = Json::parse(http->Get("/_control/invoices")->body);
    // The key is left out for the client's own invoices, not set to false.
    EXPECT_FALSE(list[0].contains("foreign"));
    EXPECT_EQ(list[1]["foreign"], true);
    EXPECT_EQ(sim->requests().size(), 3u);  // the client's two submissions and its lookup

    // Refused as the terminal refuses any till.
    std::string refusal;
    // A refusal gives an empty result and puts the JSON error body into the second argument.
    EXPECT_FALSE(sim->signForeign("{}", &refusal));
    EXPECT_EQ(Json::parse(refusal)["statusCode"], code::kInvalidRequest);
    sim->lock();
    EXPECT_EQ(control("sign-foreign", kInvoice)->status, 400);
    // Neither refusal added an invoice or used a number.
    EXPECT_EQ(sim->invoices().size(), 4u);
}

TEST_F(Sim, PrefilledJournal) {
    using namespace std::chrono;
    struct Case {
        // How many invoices the journal claims to hold at the start, how far apart they are, how
        // long before the start the last one lies, and whether numbers end in a counter or in
        // letters.
        std::int64_t prefill;
        milliseconds spacing;
        milliseconds lead;
        bool counter;
    } cases[] = {
        {100'000, seconds(1), seconds(1), true},
        {1'000'000'000, milliseconds(1), seconds(1), true},  // far more than memory could hold
        {1000, minutes(1), hours(1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefill);
        Options o;
        o.journalPrefill = c.prefill;
        o.prefillSpacing = c.spacing;
        o.prefillLead = c.lead;
        o.identity.numberWithCounter = c.counter;
        // Rounded down to whole milliseconds because the terminal's times have no finer part.
        // Otherwise a time taken just after this one could seem to lie before it.
        const auto before = floor<milliseconds>(system_clock::now());
        start(o);
        const auto after = system_clock::now();
        // The number follows from the identity and the position alone, so the test can work out
        // any of them, also when it ends in letters.
        auto number = [&](std::int64_t n) { return invoiceNumber(o.identity, n); };
        auto lookup = [&](std::int64_t n) {
            auto r = get("/api/invoices/" + number(n));
            EXPECT_EQ(r->status, 200) << n;
            // A failed lookup gives null, so the test goes on and the comparisons below fail
            // instead of the parsing.
            return r->status == 200 ? Json::parse(r->body) : Json();
        };

        Json status = Json::parse(get("/api/status")->body);
        EXPECT_EQ(status["totalInvoices"], c.prefill);
        EXPECT_EQ(status["lastInvoiceNumber"], number(c.prefill));

        // Both ends and one neighbour are enough to check the spacing without walking a billion
        // entries.
        const Json first = lookup(1), second = lookup(2), last = lookup(c.prefill);
        EXPECT_EQ(lookup(1), first);  // the same every time
        EXPECT_EQ(first["invoiceResponse"]["invoiceNumber"], number(1));
        EXPECT_EQ(last["invoiceResponse"]["totalCounter"], c.prefill);
        // A made-up request must pass the same check as a real one. The lookup's invoiceRequest is
        // wrapped again first, as the check takes a whole request body.
        EXPECT_TRUE(validateInvoice(Json{{"invoiceRequest", last["invoiceRequest"]}}).empty());
        EXPECT_EQ(get("/api/invoices/" + number(c.prefill + 1))->status, 404);

        const auto t1 = sdcPoint(first["invoiceResponse"]["sdcDateTime"]);
        const auto t2 = sdcPoint(second["invoiceResponse"]["sdcDateTime"]);
        const auto tn = sdcPoint(last["invoiceResponse"]["sdcDateTime"]);
        EXPECT_EQ(t2 - t1, c.spacing);
        // From the first to the last there is one step fewer than there are invoices: 100,000 of
        // them a second apart span 99,999 seconds.
        EXPECT_EQ(tn - t1, c.spacing * (c.prefill - 1));
        // The last prefilled invoice lies exactly the lead before the start, and the start fell
        // between the two readings of the clock.
        EXPECT_GE(tn, before - c.lead);
        EXPECT_LE(tn, after - c.lead);
        EXPECT_EQ(tn, sim->prefilledTime(c.prefill));

        auto real = post("/api/invoices", kInvoice);
        ASSERT_EQ(real->status, 200);
        Json answer = Json::parse(real->body);
        EXPECT_EQ(answer["invoiceNumber"], number(c.prefill + 1));
        // The lead keeps the prefilled times in the past, so a real invoice is later than all of
        // them.
        EXPECT_GT(sdcPoint(answer["sdcDateTime"]), tn);
        auto keys = [](const Json& j) {
            std::vector<std::string> k;
            for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
            return k;
        };
        // The same fields in the same order: a client can't tell a prefilled invoice from a signed
        // one by its shape.
        EXPECT_EQ(keys(last["invoiceResponse"]), keys(answer));
        EXPECT_EQ(sim->invoices().size(), 1u);  // nothing kept for the prefilled ones

        // A restarted counter shadows only the numbers it reuses; a new journal has none.
        control("restart-counter");
        // Gets number 1 again, so lookups of 1 now find this cashier, and number 2 is still the
        // prefilled one.
        post("/api/invoices", kInvoice);
        EXPECT_EQ(lookup(1)["invoiceRequest"]["cashier"], "Ana");
        EXPECT_EQ(lookup(2), second);
        control("replace-journal");
        EXPECT_EQ(get("/api/invoices/" + number(2))->status, 404);
    }
}

TEST_F(Sim, TerminalClock) {
    using namespace std::chrono;
    auto signedAt = [&] {
        auto r = post("/api/invoices", kInvoice);
        // A failed request gives the epoch, which lies outside the range checked below, so the
        // failure still shows.
        return r && r->status == 200 ? sdcPoint(Json::parse(r->body)["sdcDateTime"]) : TimePoint{};
    };
    auto statusAt = [&] { return sdcPoint(Json::parse(get("/api/status")->body)["sdcDateTime"]); };
    // Two hours back, then 1 day, 1 hour, 1 minute, 1 second and 1 millisecond ahead, so that a
    // mistake in any unit would show.
    for (milliseconds offset : {milliseconds(-7'200'000), milliseconds(90'061'001)}) {
        SCOPED_TRACE(offset.count());
        ASSERT_EQ(control("clock", Json{{"offsetMs", offset.count()}}.dump())->status, 200);
        const auto before = floor<milliseconds>(system_clock::now());
        const TimePoint times[] = {statusAt(), signedAt()};
        const auto after = system_clock::now();
        for (TimePoint t : times) {
            // The offset is added to the machine's clock, so the terminal's time must lie between
            // the two readings moved by the same amount.
            EXPECT_GE(t, before + offset);
            EXPECT_LE(t, after + offset);
        }
    }
    EXPECT_EQ(control("clock", R"({"offsetMs":"soon"})")->status, 400);

    // Many invoices within a few milliseconds: times still rise with the counter.
    sim->setClockOffset(milliseconds(0));
    // Signed in process because HTTP would spread them out; here many fall into the same
    // millisecond and the terminal has to push their times apart.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(sim->signForeign(kInvoice));
    ASSERT_EQ(post("/api/invoices", kInvoice)->status, 200);
    std::vector<TimePoint> times;
    for (const auto& inv : sim->invoices()) times.push_back(sdcPoint(inv.response["sdcDateTime"]));
    // Looks for a neighbour that isn't later than the one before it. Only the last 201 count, the
    // 200 above and the one posted; the two before were signed under other clock offsets.
    EXPECT_TRUE(std::adjacent_find(times.end() - 201, times.end(), std::greater_equal<>()) == times.end());

    // A clock set back shows at once.
    sim->setClockOffset(-hours(1));
    EXPECT_LT(signedAt(), times.back());
}

// Down means connections refused on the same port, up again means the same terminal: what
// it signed, its counter and its faults are all still there. A request it held when it went
// down is cut off, signed or not as far as it got.
TEST_F(Sim, GoesDownAndComesUpWithItsJournal) {
    ASSERT_EQ(post("/api/invoices", kInvoice)->status, 200);
    control("fault", R"({"endpoint":"/api/invoices","afterHandling":true,"delayMs":600000,"count":1})");
    // On a thread of its own with its own client, because this request stays open until the
    // terminal goes down.
    auto held = std::async(std::launch::async, [this] {
        httplib::Client c("127.0.0.1", sim->port());
        return static_cast<bool>(c.Post("/api/invoices", auth(), invoiceWithCashier("held"), "application/json"));
    });
    while (sim->invoices().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Read while the terminal is up, to check later that it comes back on the same port.
    const int port = sim->port();
    sim->goDown();
    EXPECT_FALSE(sim->up());
    EXPECT_FALSE(held.get());  // signed, and the answer never came
    httplib::Client down("127.0.0.1", port);
    down.set_connection_timeout(2);
    auto refused = down.Get("/api/status", auth());
    ASSERT_FALSE(refused);
    // Connection, not a read error: the port takes no connections at all, unlike a terminal that
    // accepts and then drops them.
    EXPECT_EQ(refused.error(), httplib::Error::Connection);

    control("fault", "");  // nothing answers the control endpoint either
    Fault busy;
    busy.endpoint = "/api/status";
    busy.status = 503;
    busy.count = 1;
    // In process, a fault can be armed while the terminal is down; it waits for the first matching
    // request after it comes up.
    sim->addFault(busy);
    std::string error;
    ASSERT_TRUE(sim->comeUp(&error)) << error;
    EXPECT_TRUE(sim->up());
    EXPECT_EQ(sim->port(), port);
    // A new client, so that no connection from before the outage is used again.
    http = std::make_unique<httplib::Client>("127.0.0.1", port);
    EXPECT_EQ(get("/api/status")->status, 503);  // the fault armed while down
    // The busy fault had a count of 1 and is spent. The total of 2 includes the held invoice,
    // although its client never got an answer.
    EXPECT_EQ(Json::parse(get("/api/status")->body)["totalInvoices"], 2);
    auto looked = get("/api/invoices/ABCD1234-ABCD1234-2");
    ASSERT_EQ(looked->status, 200);
    EXPECT_EQ(Json::parse(looked->body)["invoiceRequest"]["cashier"], "held");
    auto next = post("/api/invoices", kInvoice);
    EXPECT_EQ(Json::parse(next->body)["invoiceNumber"], "ABCD1234-ABCD1234-3");
    // Both faults are used up, the one that held the request as well: it counts as used though its
    // answer was cut off.
    EXPECT_EQ(sim->pendingFaults(), 0u);
}

// What the explorer's judge reads: when each request came and each invoice was signed, by the
// machine's clock whatever the terminal's shows, and which till each invoice is for.
TEST_F(Sim, TimesAndTillsOfRequestsAndInvoices) {
    // Five hours back, so a signedAt taken from the terminal's clock instead of the machine's
    // would fall outside the two readings.
    sim->setClockOffset(-std::chrono::hours(5));
    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(post("/api/invoices", kInvoice)->status, 200);
    // The third argument names the till. Without it, as on the next line, the till is "other
    // till"; the client's own invoices have an empty one.
    ASSERT_TRUE(sim->signForeign(kInvoice, nullptr, "till 2"));
    ASSERT_TRUE(sim->signForeign(kInvoice));
    // Taken from the steady clock like the first reading, so a change of the system time during
    // the test can't upset the comparison.
    const auto after = std::chrono::steady_clock::now();
    const auto invoices = sim->invoices();
    ASSERT_EQ(invoices.size(), 3u);
    std::vector<std::string> tills;
    for (const auto& inv : invoices) {
        tills.push_back(inv.till);
        EXPECT_GE(inv.signedAt, before);
        EXPECT_LE(inv.signedAt, after);
    }
    EXPECT_EQ(tills, (std::vector<std::string>{"", "till 2", "other till"}));
    EXPECT_LE(invoices[0].signedAt, invoices[1].signedAt);
    const auto requests = sim->requests();
    // Only the post arrived over HTTP; the two signed in process are invoices without a request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_GE(requests[0].receivedAt, before);
    // The request is stamped on arrival, before the signing it leads to.
    EXPECT_LE(requests[0].receivedAt, invoices[0].signedAt);
    EXPECT_EQ(Json::parse(http->Get("/_control/invoices")->body)[1]["till"], "till 2");
}

}  // namespace
}  // namespace termsim
