// The cases that the platform's HTTP client (libcurl on POSIX, WinHTTP on Windows) must
// meet, written once against HttpClient. Callers decide about retries by the texts and kinds
// of these failures, so both clients are held to the same tables. The peer is a raw socket
// server (http_test_server.h) that shows the request as it was sent and answers with fixed,
// broken or stalled bytes.
#include "platform/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/http_test_server.h"

namespace kvx::platform {
namespace {

using namespace std::chrono_literals;
using test::Connection;
using test::Gate;
using test::TestServer;

// Where the two transports differ, as data; everything else in this file holds for both.
struct Transport {
    // The Accept header the transport adds to every request of its own accord, "" for none
    // (libcurl sends "*/*" unless told otherwise; WinHTTP sends none).
    std::string_view acceptHeader;
    // The kind of the failure when the overall limit runs out before the connection is made:
    // WinHTTP cannot tell that apart from a limit that cut off a request already sent (http.h).
    ErrorKind limitBeforeConnected;
};
#ifdef _WIN32
constexpr Transport kTransport{"", ErrorKind::Other};
#else
constexpr Transport kTransport{"Accept: */*", ErrorKind::NotSent};
#endif

HttpRequest get(const std::string& url) { return HttpRequest{"GET", url, {}, {}}; }

// An answer of the given status line and body, with its length and "Connection: close".
std::string closedAnswer(const std::string& statusLine, const std::string& body, const std::string& headers = "") {
    return "HTTP/1.1 " + statusLine + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

bool endsWith(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Replaces every "{hp}" in `pattern` with the host and port of the peer.
std::string fill(std::string pattern, const std::string& hostPort) {
    for (size_t at = pattern.find("{hp}"); at != std::string::npos; at = pattern.find("{hp}", at + hostPort.size()))
        pattern.replace(at, 4, hostPort);
    return pattern;
}

TEST(HttpClient, SendsTheRequestAsGiven) {
    TestServer server(test::answer(closedAnswer("201 Created", "ok")));
    auto client = makeHttpClient();
    HttpRequest req{"POST", server.url("/api/invoices"),
                    {{"Authorization", "Bearer tok"}, {"Content-Type", "application/json"}, {"RequestId", "42"}},
                    std::string(2000, 'x')};
    auto r = client->send(req, std::nullopt);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, "ok");
    EXPECT_EQ(r->readError, "");

    ASSERT_EQ(server.requests().size(), 1u);
    const std::string wire = server.requests()[0];
    EXPECT_EQ(wire.substr(0, wire.find("\r\n")), "POST /api/invoices HTTP/1.1");
    size_t auth = wire.find("\r\nAuthorization: Bearer tok\r\n");
    size_t type = wire.find("\r\nContent-Type: application/json\r\n");
    size_t id = wire.find("\r\nRequestId: 42\r\n");
    ASSERT_NE(auth, std::string::npos) << wire;
    ASSERT_NE(type, std::string::npos) << wire;
    ASSERT_NE(id, std::string::npos) << wire;
    EXPECT_LT(auth, type);
    EXPECT_LT(type, id);
    EXPECT_NE(wire.find("\r\nContent-Length: 2000\r\n"), std::string::npos) << wire;
    // Nothing of the transport's own beyond what HTTP needs: no agent name, no
    // 100-continue round trip, no form content type.
    EXPECT_EQ(wire.find("User-Agent"), std::string::npos) << wire;
    EXPECT_EQ(wire.find("Expect:"), std::string::npos) << wire;
    EXPECT_EQ(wire.find("urlencoded"), std::string::npos) << wire;
    if (kTransport.acceptHeader.empty()) {
        EXPECT_EQ(wire.find("Accept"), std::string::npos) << wire;
    } else {
        EXPECT_NE(wire.find("\r\n" + std::string(kTransport.acceptHeader) + "\r\n"), std::string::npos) << wire;
    }
    EXPECT_EQ(wire.substr(wire.find("\r\n\r\n") + 4), std::string(2000, 'x'));
}

TEST(HttpClient, GetCarriesNoBodyAndNoContentType) {
    TestServer server(test::answer(closedAnswer("200 OK", "")));
    auto client = makeHttpClient();
    // An empty token still sends the header as given, its trailing space and all.
    for (const char* auth : {"Bearer x", "Bearer "}) {
        SCOPED_TRACE(auth);
        server.clearRequests();
        auto r = client->send(HttpRequest{"GET", server.url("/api/status"), {{"Authorization", auth}}, {}},
                              std::nullopt);
        ASSERT_TRUE(r) << r.error().text();
        ASSERT_EQ(server.requests().size(), 1u);
        const std::string wire = server.requests()[0];
        EXPECT_EQ(wire.substr(0, wire.find("\r\n")), "GET /api/status HTTP/1.1");
        EXPECT_NE(wire.find("\r\nAuthorization: " + std::string(auth) + "\r\n"), std::string::npos) << wire;
        EXPECT_EQ(wire.find("Content-Type"), std::string::npos) << wire;
        EXPECT_EQ(wire.find("Content-Length: "), std::string::npos) << wire;
        EXPECT_EQ(wire.substr(wire.find("\r\n\r\n") + 4), "");
    }
}

// ---- Answers: whatever the peer answered comes back as a response ----

struct AnswerCase {
    std::string name;
    std::string bytes;  // what the peer sends
    bool holdOpen;      // the peer keeps the connection open afterwards, until the test ends
    std::chrono::nanoseconds limit;
    int status;
    std::string body;
    std::string readError;
};

std::string statusAnswer(int code) {
    const std::string c = std::to_string(code);
    return closedAnswer(c + " X", code == 204 ? "" : "body " + c);
}

AnswerCase statusCase(int code) {
    return {"Status" + std::to_string(code), statusAnswer(code), false, 0ns, code,
            code == 204 ? "" : "body " + std::to_string(code), ""};
}

const AnswerCase kAnswers[] = {
    statusCase(200),
    statusCase(201),
    statusCase(204),
    statusCase(400),
    statusCase(404),
    statusCase(500),
    statusCase(503),
    {"RedirectWithoutLocationIsAnAnswer", closedAnswer("302 Found", "moved"), false, 0ns, 302, "moved", ""},
    {"BodyBrokenOffKeepsWhatArrived", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", false, 0ns, 200,
     "partial", "unexpected EOF"},
    {"TimeLimitWhileReadingTheBodyIsAReadError", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", true,
     300ms, 200, "partial",
     "context deadline exceeded (Client.Timeout or context cancellation while reading body)"},
};

class HttpAnswer : public testing::TestWithParam<AnswerCase> {};

TEST_P(HttpAnswer, ComesBackAsTheResponse) {
    const AnswerCase& c = GetParam();
    TestServer server([&c](const std::string&, Connection& conn, Gate& gate) {
        conn.send(c.bytes);
        if (c.holdOpen) gate.arriveAndWait();
    });
    auto client = makeHttpClient();
    client->setTimeout(c.limit);
    auto r = client->send(get(server.url("/")), std::nullopt);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->readError, c.readError);
}

INSTANTIATE_TEST_SUITE_P(HttpClient, HttpAnswer, testing::ValuesIn(kAnswers),
                         [](const testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

// An answer is read up to kMaxAnswerBytes and no further.
TEST(HttpClient, AnswerIsReadUpToItsLimit) {
    TestServer server([](const std::string& request, Connection& c, Gate&) {
        size_t left = std::stoul(test::pathOf(request).substr(7));  // "/bytes/N"
        c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(left) + "\r\nConnection: close\r\n\r\n");
        static const std::string chunk(64 * 1024, 'x');
        for (; left > 0; left -= std::min(left, chunk.size()))
            if (!c.send(std::string_view(chunk).substr(0, left))) return;  // the client stopped reading
    });
    auto client = makeHttpClient();
    for (size_t size : {kMaxAnswerBytes, kMaxAnswerBytes + 1}) {
        SCOPED_TRACE(size);
        auto r = client->send(get(server.url("/bytes/" + std::to_string(size))), std::nullopt);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body.size(), kMaxAnswerBytes);
        EXPECT_EQ(r->body.find_first_not_of('x'), std::string::npos);
        EXPECT_EQ(r->readError, size > kMaxAnswerBytes ? kAnswerTooLarge : "");
    }
}

// ---- Failures: the text callers read, and whether the request can have left ----

// What the request is sent to.
enum class Peer {
    None,            // no one: the request fails before it is sent
    Refusing,        // a port that refuses connections
    Unanswered,      // a port where connecting goes unanswered
    Answering,       // a server that answers 200 at once
    Silent,          // a server that reads the request and never answers
    HangingUp,       // a server that reads the request and hangs up
    Busy,            // a server that answers 503
    RedirectingAway, // a server that redirects within its origin and stops listening
};

struct FailureCase {
    std::string name;
    std::string method;
    Peer peer;
    std::string url;  // "{hp}" stands for the peer's "127.0.0.1:port"
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::nanoseconds limit;
    std::optional<ErrorKind> kind;  // none: an answer comes back (503 "busy")
    std::string text;               // the failure's text, "{hp}" as in url
    bool exact;                     // the whole text; else its end
    bool reached;                   // the peer read the whole request (once)
};

// Only a failure that certainly left nothing on the wire is NotSent; anything that may have
// reached the server is Other, and an answer of any status is no failure at all.
const FailureCase kFailures[] = {
    {"RefusedConnectionNamesTheAddress", "POST", Peer::Refusing, "http://{hp}/api/invoices", {}, 0ns,
     ErrorKind::NotSent, R"(Post "http://{hp}/api/invoices": dial tcp {hp}: connect: connection refused)", true, false},
    {"PasswordInTheUrlNeverShows", "GET", Peer::Refusing, "http://agent:secret@{hp}/", {}, 0ns, ErrorKind::NotSent,
     R"(Get "http://agent:***@{hp}/": dial tcp {hp}: connect: connection refused)", true, false},
    // Worded as a dial or a deadline time-out, by which of the two timers saw it first.
    {"NotConnectedInTime", "POST", Peer::Unanswered, "http://{hp}/api/invoices", {}, 300ms,
     kTransport.limitBeforeConnected, "", false, false},
    {"UnsupportedScheme", "GET", Peer::None, "ftp://127.0.0.1/x", {}, 0ns, ErrorKind::NotSent,
     R"(Get "ftp://127.0.0.1/x": unsupported protocol scheme "ftp")", true, false},
    {"HostAndPortReadAsAScheme", "GET", Peer::None, "localhost:8080/api", {}, 0ns, ErrorKind::NotSent,
     R"(Get "localhost:8080/api": unsupported protocol scheme "localhost")", true, false},
    {"PathWithoutScheme", "GET", Peer::None, "/api/status", {}, 0ns, ErrorKind::NotSent,
     R"(Get "/api/status": unsupported protocol scheme "")", true, false},
    {"NoHost", "GET", Peer::None, "http:///api", {}, 0ns, ErrorKind::NotSent,
     R"(Get "http:///api": http: no Host in request URL)", true, false},
    {"InvalidPort", "GET", Peer::None, "http://h:x/api", {}, 0ns, ErrorKind::NotSent,
     R"(parse "http://h:x/api": invalid port ":x" after host)", true, false},
    {"PostWithUnsupportedScheme", "POST", Peer::None, "ftp://127.0.0.1/x", {}, 0ns, ErrorKind::NotSent,
     R"(Post "ftp://127.0.0.1/x": unsupported protocol scheme "ftp")", true, false},
    {"PostWithInvalidPort", "POST", Peer::None, "http://h:x/api", {}, 0ns, ErrorKind::NotSent,
     R"(parse "http://h:x/api": invalid port ":x" after host)", true, false},
    {"PostWithoutHost", "POST", Peer::None, "http:///api", {}, 0ns, ErrorKind::NotSent,
     R"(Post "http:///api": http: no Host in request URL)", true, false},
    // Headers that would split the request are refused before anything is sent.
    {"HeaderValueWithALineBreak", "GET", Peer::Answering, "http://{hp}/api/status",
     {{"Authorization", "Bearer a\r\nX-Injected: 1"}}, 0ns, ErrorKind::NotSent,
     R"(Get "http://{hp}/api/status": net/http: invalid header field value for "Authorization")", true, false},
    {"HeaderNameWithASpace", "GET", Peer::Answering, "http://{hp}/api/status", {{"Request Id", "1"}}, 0ns,
     ErrorKind::NotSent, R"(Get "http://{hp}/api/status": net/http: invalid header field name "Request Id")", true,
     false},
    {"PostWithAHeaderValueWithALineBreak", "POST", Peer::Refusing, "http://{hp}/api/invoices",
     {{"Authorization", "a\r\nX: 1"}}, 0ns, ErrorKind::NotSent,
     R"(Post "http://{hp}/api/invoices": net/http: invalid header field value for "Authorization")", true, false},
    {"NoAnswerInTime", "POST", Peer::Silent, "http://{hp}/api/invoices", {}, 300ms, ErrorKind::Other,
     R"(Post "http://{hp}/api/invoices": context deadline exceeded (Client.Timeout exceeded while awaiting headers))",
     true, true},
    // Worded by the transport (an empty reply, a malformed answer): only the kind is held.
    {"HungUpAfterTheRequest", "POST", Peer::HangingUp, "http://{hp}/api/invoices", {}, 0ns, ErrorKind::Other, "",
     false, true},
    {"RefusedAfterARedirect", "POST", Peer::RedirectingAway, "http://{hp}/api/invoices", {}, 0ns, ErrorKind::Other,
     R"(Post "http://{hp}/api/invoices": dial tcp {hp}: connect: connection refused)", true, true},
    {"AnAnswerOfAnyStatusIsNoFailure", "POST", Peer::Busy, "http://{hp}/api/invoices", {}, 0ns, std::nullopt, "",
     false, true},
};

class HttpFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(HttpFailure, TellsItsCauseAndWhetherTheRequestCanHaveLeft) {
    const FailureCase& c = GetParam();
    std::unique_ptr<test::RefusingPort> refusing;
    std::unique_ptr<test::UnansweredPort> unanswered;
    std::unique_ptr<TestServer> server;
    int port = 0;
    switch (c.peer) {
    case Peer::None: break;
    case Peer::Refusing:
        refusing = std::make_unique<test::RefusingPort>();
        port = refusing->port();
        break;
    case Peer::Unanswered:
        unanswered = std::make_unique<test::UnansweredPort>();
        port = unanswered->port();
        break;
    case Peer::Answering: server = std::make_unique<TestServer>(test::answer(closedAnswer("200 OK", ""))); break;
    case Peer::Silent:
        server = std::make_unique<TestServer>([](const std::string&, Connection&, Gate& gate) { gate.arriveAndWait(); });
        break;
    case Peer::HangingUp: server = std::make_unique<TestServer>([](const std::string&, Connection&, Gate&) {}); break;
    case Peer::Busy:
        server = std::make_unique<TestServer>(test::answer(closedAnswer("503 Service Unavailable", "busy")));
        break;
    case Peer::RedirectingAway:
        server = std::make_unique<TestServer>(
            test::answer(closedAnswer("307 Temporary Redirect", "", "Location: /api/invoices/again\r\n")),
            /*listenOnce=*/true);
        break;
    }
    if (server) port = server->port();
    if (c.peer != Peer::None) {
        ASSERT_GT(port, 0);
    }
    const std::string hostPort = "127.0.0.1:" + std::to_string(port);

    auto client = makeHttpClient();
    client->setTimeout(c.limit);
    auto r = client->send(HttpRequest{c.method, fill(c.url, hostPort), c.headers, c.method == "POST" ? "{}" : ""},
                          std::nullopt);
    if (!c.kind) {
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->status, 503);
        EXPECT_EQ(r->body, "busy");
        EXPECT_EQ(r->readError, "");
    } else {
        ASSERT_FALSE(r);
        const std::string& text = r.error().text();
        EXPECT_EQ(r.error().kind(), *c.kind) << text;
        if (c.exact) {
            EXPECT_EQ(text, fill(c.text, hostPort));
        } else {
            EXPECT_TRUE(endsWith(text, fill(c.text, hostPort))) << text;
        }
        EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    }
    if (!server) return;
    if (c.reached) {
        // The request arrived whole, and only once.
        server->awaitRequests(1);
        const auto requests = server->requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_NE(requests[0].find("\r\n\r\n{}"), std::string::npos) << requests[0];
    } else {
        EXPECT_TRUE(server->requests().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(HttpClient, HttpFailure, testing::ValuesIn(kFailures),
                         [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST(HttpClient, TimeLimitFailsWithDeadlineTextAndKeepsItsStartingLimit) {
    TestServer server([](const std::string&, Connection& c, Gate& gate) {
        gate.arriveAndWait();
        c.send(closedAnswer("200 OK", "late"));
    });
    auto client = makeHttpClient();
    client->setTimeout(300ms);
    Expected<HttpResponse> result = Error("not run");
    std::thread t([&] { result = client->send(get(server.url("/slow")), std::nullopt); });
    server.gate.awaitArrivals(1);
    client->setTimeout(0ns);  // a request under way keeps the limit it started with
    t.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "Get \"" + server.url("/slow") +
                                         "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
    EXPECT_EQ(result.error().kind(), ErrorKind::Other);
}

TEST(HttpClient, StopTokenCancelsARequestInFlight) {
    TestServer server([](const std::string&, Connection& c, Gate& gate) {
        gate.arriveAndWait();
        c.send(closedAnswer("200 OK", "{}"));
    });
    auto client = makeHttpClient();
    std::stop_source stop;
    Expected<HttpResponse> result = Error("not run");
    std::thread t([&] {
        result = client->send(
            HttpRequest{"POST", server.url("/api/invoices"), {{"Content-Type", "application/json"}}, "{}"},
            stop.get_token());
    });
    server.gate.awaitArrivals(1);
    stop.request_stop();
    t.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Cancelled);
    EXPECT_EQ(result.error().text(), "Post \"" + server.url("/api/invoices") + "\": context canceled");
}

TEST(HttpClient, StoppedTokenSendsNothing) {
    TestServer server(test::answer(closedAnswer("200 OK", "")));
    auto client = makeHttpClient();
    std::stop_source stop;
    stop.request_stop();
    auto r = client->send(get(server.url("/x")), stop.get_token());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
    EXPECT_EQ(r.error().text(), "Get \"" + server.url("/x") + "\": context canceled");
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, FollowsTenRedirectsButNotEleven) {
    TestServer server([](const std::string& request, Connection& c, Gate&) {
        const int n = std::stoi(test::pathOf(request).substr(3));  // "/r/N"
        if (n == 0) c.send(closedAnswer("200 OK", "arrived"));
        else c.send(closedAnswer("302 Found", "", "Location: /r/" + std::to_string(n - 1) + "\r\n"));
    });
    auto client = makeHttpClient();
    auto ok = client->send(get(server.url("/r/10")), std::nullopt);
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, "arrived");
    EXPECT_EQ(server.requests().size(), 11u);
    auto tooMany = client->send(get(server.url("/r/11")), std::nullopt);
    ASSERT_FALSE(tooMany);
    EXPECT_EQ(tooMany.error().text(), "Get \"" + server.url("/r/11") + "\": stopped after 10 redirects");
    EXPECT_EQ(tooMany.error().kind(), ErrorKind::Other);
}

// Redirects are followed only within the origin; a POST is sent at most twice.
TEST(HttpClient, RedirectsStayWithinTheOriginAndAPostIsSentAtMostTwice) {
    TestServer other(test::answer(closedAnswer("200 OK", "other")));
    // /to/CODE/REST answers CODE with Location /REST; /loop/CODE answers CODE pointing at itself.
    TestServer server([&other](const std::string& request, Connection& c, Gate&) {
        const std::string path = test::pathOf(request);
        auto redirect = [&](const std::string& code, const std::string& to) {
            c.send(closedAnswer(code + " X", "moved", "Location: " + to + "\r\n"));
        };
        if (path == "/final") {
            c.send(closedAnswer("200 OK", "final " + request.substr(0, request.find(' '))));
        } else if (path == "/elsewhere") {
            redirect("307", other.url("/final"));
        } else if (path.starts_with("/loop/")) {
            redirect(path.substr(6), path);
        } else {
            const size_t slash = path.find('/', 4);
            redirect(path.substr(4, slash - 4), path.substr(slash));
        }
    });

    struct Case {
        std::string method, path;
        int status;                      // 0: the request fails with `body` as its text's end
        std::string body;
        std::vector<std::string> hits;   // what the server received, in order
    };
    const Case cases[] = {
        {"POST", "/to/307/final", 200, "final POST", {"POST /to/307/final {}", "POST /final {}"}},
        {"POST", "/to/308/final", 200, "final POST", {"POST /to/308/final {}", "POST /final {}"}},
        {"POST", "/to/301/final", 200, "final GET", {"POST /to/301/final {}", "GET /final "}},
        {"POST", "/to/302/final", 200, "final GET", {"POST /to/302/final {}", "GET /final "}},
        {"POST", "/to/303/final", 200, "final GET", {"POST /to/303/final {}", "GET /final "}},
        {"POST", "/loop/307", 307, "moved", {"POST /loop/307 {}", "POST /loop/307 {}"}},
        {"POST", "/to/303/to/302/final", 302, "moved", {"POST /to/303/to/302/final {}", "GET /to/302/final "}},
        {"POST", "/elsewhere", 307, "moved", {"POST /elsewhere {}"}},
        {"GET", "/to/301/to/302/final", 200, "final GET",
         {"GET /to/301/to/302/final ", "GET /to/302/final ", "GET /final "}},
        {"GET", "/loop/302", 0, "stopped after 10 redirects", std::vector<std::string>(11, "GET /loop/302 ")},
    };
    auto client = makeHttpClient();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        server.clearRequests();
        auto r = client->send(HttpRequest{c.method, server.url(c.path), {}, c.method == "POST" ? "{}" : ""},
                              std::nullopt);
        if (c.status == 0) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), "Get \"" + server.url(c.path) + "\": " + c.body);
            EXPECT_EQ(r.error().kind(), ErrorKind::Other);
        } else {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(r->status, c.status);
            EXPECT_EQ(r->body, c.body);
            EXPECT_EQ(r->readError, "");
        }
        std::vector<std::string> hits;
        for (const auto& request : server.requests()) hits.push_back(test::summary(request));
        EXPECT_EQ(hits, c.hits);
    }
    EXPECT_TRUE(other.requests().empty());
}

TEST(HttpClient, ServesManyConcurrentRequests) {
    TestServer server([](const std::string& request, Connection& c, Gate&) {
        const std::string path = test::pathOf(request);
        c.send(closedAnswer("200 OK", path.substr(path.find('=') + 1)));
    });
    auto client = makeHttpClient();
    client->setTimeout(60s);
    constexpr int kThreads = 32;
    std::vector<std::string> bodies(kThreads);
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            for (int k = 0; k < 4; ++k) {
                auto r = client->send(get(server.url("/echo?i=" + std::to_string(i))), std::nullopt);
                if (!r) errors[i] = r.error().text();
                else bodies[i] = r->body;
            }
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(errors[i], "") << i;
        EXPECT_EQ(bodies[i], std::to_string(i));
    }
    EXPECT_EQ(server.requests().size(), 4u * kThreads);
}

}  // namespace
}  // namespace kvx::platform
