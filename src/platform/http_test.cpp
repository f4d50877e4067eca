#include "platform/http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/http-internal.h"

namespace kvx::platform {
namespace {

using namespace std::chrono_literals;

// Holds server handlers until the test lets them go, and tells the test when they arrived.
class Gate {
public:
    void arriveAndWait() {
        std::unique_lock lock(m_);
        ++arrived_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
    }
    void awaitArrivals(int n) {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return arrived_ >= n; });
    }
    void open() {
        std::lock_guard lock(m_);
        open_ = true;
        cv_.notify_all();
    }
    int arrived() {
        std::lock_guard lock(m_);
        return arrived_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int arrived_ = 0;
    bool open_ = false;
};

// An HTTP server on an ephemeral port of 127.0.0.1, running for the life of the object.
class TestServer {
public:
    httplib::Server svr;

    void start() {
        port_ = svr.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        thread_ = std::thread([this] { svr.listen_after_bind(); });
        // stop() only takes effect once the server loop runs.
        while (!svr.is_running()) std::this_thread::yield();
    }
    ~TestServer() {
        gate.open();
        if (thread_.joinable()) {
            svr.stop();
            thread_.join();
        }
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    Gate gate;

private:
    int port_ = 0;
    std::thread thread_;
};

// A socket server that records the raw request and answers with fixed bytes, for what an
// HTTP library will not do: show the exact request, or break an answer off. With
// `listenOnce` it stops listening once it took the connection, so that a second one to its
// port is refused.
class RawServer {
public:
    explicit RawServer(std::string answer, bool holdOpen = false, bool listenOnce = false)
        : answer_(std::move(answer)), holdOpen_(holdOpen), listenOnce_(listenOnce) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_, 8), 0);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serveOne(); });
    }
    ~RawServer() {
        gate.open();
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::string request() {
        std::lock_guard lock(m_);
        return request_;
    }

    Gate gate;

private:
    void serveOne() {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        if (listenOnce_) ::shutdown(fd_, SHUT_RDWR);
        std::string data;
        char buf[4096];
        size_t need = std::string::npos;
        while (need == std::string::npos || data.size() < need) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            data.append(buf, static_cast<size_t>(n));
            size_t end = data.find("\r\n\r\n");
            if (need == std::string::npos && end != std::string::npos) {
                size_t length = 0;
                size_t at = data.find("\r\nContent-Length: ");
                if (at != std::string::npos && at < end) length = std::stoul(data.substr(at + 18));
                need = end + 4 + length;
            }
        }
        {
            std::lock_guard lock(m_);
            request_ = data;
        }
        ::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        if (holdOpen_) gate.arriveAndWait();
        ::close(c);
    }

    std::string answer_;
    bool holdOpen_;
    bool listenOnce_;
    int fd_ = -1;
    int port_ = 0;
    std::mutex m_;
    std::string request_;
    std::thread thread_;
};

HttpRequest get(const std::string& url) { return HttpRequest{"GET", url, {}, {}}; }

TEST(ValidateUrl, AcceptsWhatAStrictParserAccepts) {
    for (const char* url : {"http://192.168.1.101:3566/api/invoices", "https://kvx.example/api/invoices/",
                            "http://[::1]:8080/x", "http://h:/x", "http://h/a%20b?q=1&r=%zz", "http://u:p@h/x#frag",
                            "localhost:8080/api", "/api/status", ""}) {
        auto r = validateUrl(url);
        EXPECT_TRUE(r) << url << ": " << r.error().text();
    }
}

TEST(ValidateUrl, RefusesWithTheParserText) {
    struct Case {
        std::string url, text;
    };
    const Case cases[] = {
        {"http://h:x/api", R"(parse "http://h:x/api": invalid port ":x" after host)"},
        {"http://[::1]:8o/x", R"(parse "http://[::1]:8o/x": invalid port ":8o" after host)"},
        {"http://h/\x01", R"(parse "http://h/\x01": net/url: invalid control character in URL)"},
        {"http://h\n/x", R"(parse "http://h\n/x": net/url: invalid control character in URL)"},
        {"http://h/a b", R"(parse "http://h/a b": invalid character " " in URL)"},
        {"http://a b/x", R"(parse "http://a b/x": invalid character " " in host name)"},
        {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
        {"http://h/%4", R"(parse "http://h/%4": invalid URL escape "%4")"},
        {"http://h/x#%zz", R"(parse "http://h/x#%zz": invalid URL escape "%zz")"},
        {"192.168.1.1:3566/api", R"(parse "192.168.1.1:3566/api": first path segment in URL cannot contain colon)"},
        {":foo", R"(parse ":foo": missing protocol scheme)"},
        {"http://[::1/x", R"(parse "http://[::1/x": missing ']' in host)"},
    };
    for (const auto& c : cases) {
        auto r = validateUrl(c.url);
        ASSERT_FALSE(r) << c.url;
        EXPECT_EQ(r.error().text(), c.text);
    }
}

TEST(HttpOrigin, IsSchemeHostWithoutCaseAndPortWithItsDefault) {
    struct Case {
        std::string a, b;
        bool same;
    };
    const Case cases[] = {
        {"http://h/x", "http://h:80/y", true},
        {"https://h/", "https://h:443/", true},
        {"http://h:/", "http://h/", true},
        {"http://h:0080/", "http://h/", true},
        {"http://Kvx.Example:3566/", "http://kvx.example:3566/", true},
        {"HTTP://h/", "http://h/", true},
        {"http://u:p@h/", "http://h/", true},
        {"http://[::1]/", "http://[::1]:80/", true},
        {"http://h/", "https://h/", false},
        {"http://h:443/", "https://h/", false},
        {"http://h:3566/", "http://h:3567/", false},
        {"http://h/", "http://h:8080/", false},
        {"http://127.0.0.1/", "http://localhost/", false},
        {"http://h/", "/x", false},
    };
    for (const auto& c : cases) {
        auto a = detail::parseUrl(c.a);
        auto b = detail::parseUrl(c.b);
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        EXPECT_EQ(detail::sameOrigin(*a, *b), c.same) << c.a << " " << c.b;
        EXPECT_EQ(detail::sameOrigin(*b, *a), c.same) << c.b << " " << c.a;
    }
}

TEST(HttpClient, SendsTheRequestAsGiven) {
    RawServer raw("HTTP/1.1 201 Created\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    auto client = makeHttpClient();
    HttpRequest req{"POST", raw.url("/api/invoices"),
                    {{"Authorization", "Bearer tok"}, {"Content-Type", "application/json"}, {"RequestId", "42"}},
                    std::string(2000, 'x')};
    auto r = client->send(req, std::nullopt);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, "ok");
    EXPECT_EQ(r->readError, "");

    const std::string wire = raw.request();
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
    EXPECT_EQ(wire.find("Expect:"), std::string::npos) << wire;
    EXPECT_EQ(wire.find("urlencoded"), std::string::npos) << wire;
    EXPECT_EQ(wire.substr(wire.find("\r\n\r\n") + 4), std::string(2000, 'x'));
}

TEST(HttpClient, GetCarriesNoBodyAndNoContentType) {
    RawServer raw("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    auto client = makeHttpClient();
    auto r = client->send(HttpRequest{"GET", raw.url("/api/status"), {{"Authorization", "Bearer "}}, {}}, std::nullopt);
    ASSERT_TRUE(r) << r.error().text();
    const std::string wire = raw.request();
    EXPECT_EQ(wire.substr(0, wire.find("\r\n")), "GET /api/status HTTP/1.1");
    EXPECT_NE(wire.find("\r\nAuthorization: Bearer \r\n"), std::string::npos) << wire;
    EXPECT_EQ(wire.find("Content-Type"), std::string::npos) << wire;
    EXPECT_EQ(wire.substr(wire.find("\r\n\r\n") + 4), "");
}

TEST(HttpClient, ReturnsStatusAndBodyOfEveryAnswer) {
    TestServer server;
    server.svr.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        res.status = std::stoi(req.matches[1]);
        res.set_content("body " + std::string(req.matches[1]), "text/plain");
    });
    server.start();
    auto client = makeHttpClient();
    for (int status : {200, 201, 204, 400, 404, 500, 503}) {
        auto r = client->send(get(server.url("/status/" + std::to_string(status))), std::nullopt);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->status, status);
        EXPECT_EQ(r->body, status == 204 ? "" : "body " + std::to_string(status));
        EXPECT_EQ(r->readError, "");
    }
}

TEST(HttpClient, TimeLimitFailsWithDeadlineTextAndKeepsItsStartingLimit) {
    TestServer server;
    server.svr.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
        server.gate.arriveAndWait();
        res.set_content("late", "text/plain");
    });
    server.start();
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

TEST(HttpClient, RefusedConnectionNamesTheAddress) {
    // A bound socket that does not listen refuses connections to its port.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string hostPort = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

    auto client = makeHttpClient();
    auto r = client->send(HttpRequest{"POST", "http://" + hostPort + "/api/invoices", {}, "{}"}, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "Post \"http://" + hostPort + "/api/invoices\": dial tcp " + hostPort + ": connect: connection refused");

    // A password in the URL never shows in the text.
    r = client->send(get("http://agent:secret@" + hostPort + "/"), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().rfind("Get \"http://agent:***@" + hostPort + "/\": ", 0), 0u) << r.error().text();
    EXPECT_EQ(r.error().text().find("secret"), std::string::npos);
    ::close(fd);
}

TEST(HttpClient, StopTokenCancelsARequestInFlight) {
    TestServer server;
    server.svr.Post("/api/invoices", [&](const httplib::Request&, httplib::Response& res) {
        server.gate.arriveAndWait();
        res.set_content("{}", "application/json");
    });
    server.start();
    auto client = makeHttpClient();
    std::stop_source stop;
    Expected<HttpResponse> result = Error("not run");
    std::thread t([&] {
        result = client->send(HttpRequest{"POST", server.url("/api/invoices"), {{"Content-Type", "application/json"}}, "{}"},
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
    TestServer server;
    std::atomic<int> hits{0};
    server.svr.Get("/x", [&](const httplib::Request&, httplib::Response&) { ++hits; });
    server.start();
    auto client = makeHttpClient();
    std::stop_source stop;
    stop.request_stop();
    auto r = client->send(get(server.url("/x")), stop.get_token());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
    EXPECT_EQ(hits.load(), 0);
}

TEST(HttpClient, FollowsTenRedirectsButNotEleven) {
    TestServer server;
    server.svr.Get(R"(/r/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        int n = std::stoi(req.matches[1]);
        if (n == 0) res.set_content("arrived", "text/plain");
        else res.set_redirect("/r/" + std::to_string(n - 1));
    });
    server.start();
    auto client = makeHttpClient();
    auto ok = client->send(get(server.url("/r/10")), std::nullopt);
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, "arrived");
    auto tooMany = client->send(get(server.url("/r/11")), std::nullopt);
    ASSERT_FALSE(tooMany);
    EXPECT_EQ(tooMany.error().text(), "Get \"" + server.url("/r/11") + "\": stopped after 10 redirects");
}

// Redirects are followed only within the origin; a POST is sent at most twice.
TEST(HttpClient, RedirectsStayWithinTheOriginAndAPostIsSentAtMostTwice) {
    std::mutex m;
    std::vector<std::string> hits, otherHits;  // "METHOD path body" of each request
    auto record = [&](std::vector<std::string>& to, const httplib::Request& req) {
        std::lock_guard lock(m);
        to.push_back(req.method + " " + req.path + " " + req.body);
    };
    TestServer other;
    other.svr.Post("/final", [&](const httplib::Request& req, httplib::Response&) { record(otherHits, req); });
    other.start();
    TestServer server;
    // /to/CODE/REST answers CODE with Location /REST; /loop/CODE answers CODE pointing at itself.
    auto redirect = [&](const httplib::Request& req, httplib::Response& res) {
        record(hits, req);
        const std::string code = req.matches[1];
        const std::string to = req.matches[2];
        res.set_redirect(to.empty() ? req.path : "/" + to, std::stoi(code));
        res.set_content("moved", "text/plain");
    };
    auto arrive = [&](const httplib::Request& req, httplib::Response& res) {
        record(hits, req);
        res.set_content("final " + req.method, "text/plain");
    };
    auto elsewhere = [&](const httplib::Request& req, httplib::Response& res) {
        record(hits, req);
        res.set_redirect(other.url("/final"), 307);
        res.set_content("moved", "text/plain");
    };
    for (const char* pattern : {R"(/to/(\d+)/(.*))", R"(/loop/(\d+)())"}) {
        server.svr.Get(pattern, redirect);
        server.svr.Post(pattern, redirect);
    }
    server.svr.Get("/final", arrive);
    server.svr.Post("/final", arrive);
    server.svr.Post("/elsewhere", elsewhere);
    server.start();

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
        {
            std::lock_guard lock(m);
            hits.clear();
        }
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
        std::lock_guard lock(m);
        EXPECT_EQ(hits, c.hits);
    }
    std::lock_guard lock(m);
    EXPECT_TRUE(otherHits.empty());
}

// An answer is read up to kMaxAnswerBytes and no further.
TEST(HttpClient, AnswerIsReadUpToItsLimit) {
    TestServer server;
    server.svr.Get(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content_provider(std::stoul(req.matches[1]), "application/octet-stream",
                                 [](size_t, size_t length, httplib::DataSink& sink) {
                                     static const std::string chunk(64 * 1024, 'x');
                                     return sink.write(chunk.data(), std::min(length, chunk.size()));
                                 });
    });
    server.start();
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

TEST(HttpClient, RedirectWithoutLocationIsAnAnswer) {
    RawServer raw("HTTP/1.1 302 Found\r\nContent-Length: 5\r\nConnection: close\r\n\r\nmoved");
    auto client = makeHttpClient();
    auto r = client->send(get(raw.url("/")), std::nullopt);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(r->body, "moved");
}

TEST(HttpClient, BodyBrokenOffKeepsWhatArrived) {
    RawServer raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
    auto client = makeHttpClient();
    auto r = client->send(get(raw.url("/")), std::nullopt);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "partial");
    EXPECT_EQ(r->readError, "unexpected EOF");
}

TEST(HttpClient, TimeLimitWhileReadingTheBodyIsAReadError) {
    RawServer raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", /*holdOpen=*/true);
    auto client = makeHttpClient();
    client->setTimeout(300ms);
    auto r = client->send(get(raw.url("/")), std::nullopt);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "partial");
    EXPECT_NE(r->readError.find("deadline exceeded"), std::string::npos) << r->readError;
}

TEST(HttpClient, RequestsThatCannotBeSent) {
    struct Case {
        std::string url, text;
    };
    const Case cases[] = {
        {"ftp://127.0.0.1/x", R"(Get "ftp://127.0.0.1/x": unsupported protocol scheme "ftp")"},
        {"localhost:8080/api", R"(Get "localhost:8080/api": unsupported protocol scheme "localhost")"},
        {"/api/status", R"(Get "/api/status": unsupported protocol scheme "")"},
        {"http:///api", R"(Get "http:///api": http: no Host in request URL)"},
        {"http://h:x/api", R"(parse "http://h:x/api": invalid port ":x" after host)"},
    };
    auto client = makeHttpClient();
    for (const auto& c : cases) {
        auto r = client->send(get(c.url), std::nullopt);
        ASSERT_FALSE(r) << c.url;
        EXPECT_EQ(r.error().text(), c.text);
    }
}

TEST(HttpClient, HeadersThatWouldSplitTheRequestAreRefused) {
    auto client = makeHttpClient();
    const std::string url = "http://127.0.0.1:1/api/status";
    auto r = client->send(HttpRequest{"GET", url, {{"Authorization", "Bearer a\r\nX-Injected: 1"}}, {}}, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Get \"" + url + "\": net/http: invalid header field value for \"Authorization\"");
    r = client->send(HttpRequest{"GET", url, {{"Request Id", "1"}}, {}}, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Get \"" + url + "\": net/http: invalid header field name \"Request Id\"");
}

// Only a failure that certainly left nothing on the wire is NotSent; anything that may
// have reached the server is Other, and an answer of any status is no failure at all.
TEST(HttpClient, FailuresTellWhetherTheRequestCanHaveLeft) {
    // A bound socket that does not listen refuses connections to its port.
    int refusing = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(refusing, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(refusing, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string refused = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/api/invoices";

    // A listener whose queue of one is taken drops further attempts to connect, so that
    // they run into the time limit before they are connected.
    int full = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr.sin_port = 0;
    ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(full, 0), 0);
    len = sizeof addr;
    ::getsockname(full, reinterpret_cast<sockaddr*>(&addr), &len);
    int queued = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(queued, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string unconnectable = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/api/invoices";

    RawServer silent("", /*holdOpen=*/true);  // reads the request and never answers
    RawServer closing("");                     // reads the request and hangs up
    RawServer busy("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbusy");
    // Redirects within its origin, where nothing listens any more.
    RawServer redirecting("HTTP/1.1 307 Temporary Redirect\r\nLocation: /api/invoices/again"
                          "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                          /*holdOpen=*/false, /*listenOnce=*/true);

    struct Case {
        std::string name;
        HttpRequest request;
        std::chrono::nanoseconds limit;
        std::optional<ErrorKind> kind;  // none: an answer comes back
        std::string cause;              // the end of the failure text
    };
    auto post = [](std::string url) { return HttpRequest{"POST", std::move(url), {}, "{}"}; };
    const Case cases[] = {
        {"refused", post(refused), 0ns, ErrorKind::NotSent, "connect: connection refused"},
        // Worded as a dial or a deadline time-out, by which of the two timers saw it first.
        {"not connected in time", post(unconnectable), 300ms, ErrorKind::NotSent, ""},
        {"bad scheme", post("ftp://127.0.0.1/x"), 0ns, ErrorKind::NotSent, R"(unsupported protocol scheme "ftp")"},
        {"bad URL", post("http://h:x/api"), 0ns, ErrorKind::NotSent, R"(invalid port ":x" after host)"},
        {"no host", post("http:///api"), 0ns, ErrorKind::NotSent, "http: no Host in request URL"},
        {"bad header", HttpRequest{"POST", refused, {{"Authorization", "a\r\nX: 1"}}, "{}"}, 0ns,
         ErrorKind::NotSent, R"(net/http: invalid header field value for "Authorization")"},
        {"no answer in time", post(silent.url("/api/invoices")), 300ms, ErrorKind::Other,
         "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"},
        {"hung up after the request", post(closing.url("/api/invoices")), 0ns, ErrorKind::Other, ""},
        {"refused after a redirect", post(redirecting.url("/api/invoices")), 0ns, ErrorKind::Other,
         "connect: connection refused"},
        {"503", post(busy.url("/api/invoices")), 0ns, std::nullopt, ""},
    };
    auto client = makeHttpClient();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client->setTimeout(c.limit);
        auto r = client->send(c.request, std::nullopt);
        if (!c.kind) {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(r->status, 503);
            EXPECT_EQ(r->body, "busy");
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), *c.kind) << r.error().text();
        const std::string& text = r.error().text();
        EXPECT_TRUE(text.size() >= c.cause.size() && text.compare(text.size() - c.cause.size(), c.cause.size(), c.cause) == 0)
            << text;
    }
    // The servers that count as reached did read the whole request.
    silent.gate.awaitArrivals(1);
    EXPECT_NE(silent.request().find("\r\n\r\n{}"), std::string::npos) << silent.request();
    EXPECT_NE(closing.request().find("\r\n\r\n{}"), std::string::npos) << closing.request();
    EXPECT_NE(redirecting.request().find("\r\n\r\n{}"), std::string::npos) << redirecting.request();
    ::close(queued);
    ::close(full);
    ::close(refusing);
}

TEST(HttpClient, ServesManyConcurrentRequests) {
    TestServer server;
    server.svr.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.get_param_value("i"), "text/plain");
    });
    server.start();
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
}

}  // namespace
}  // namespace kvx::platform
