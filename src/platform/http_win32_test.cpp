// The WinHTTP client against a small Winsock server on 127.0.0.1 that answers with fixed
// bytes, so that the exact request on the wire and broken answers can be checked.
#include "platform/http.h"

#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kvx::platform {
namespace {

using namespace std::chrono_literals;

// Holds server handlers until the test lets them go, and tells the test when they arrived.
class Gate {
public:
    // The arrival is counted before the wait, so a test can learn that a handler has got here
    // while it is still held. Once the gate is open the predicate is already true, and later
    // callers pass straight through.
    void arriveAndWait() {
        std::unique_lock lock(m_);
        ++arrived_;
        // Handlers waiting for the opening and tests waiting for arrivals share one condition
        // variable, so everyone is woken and rechecks its own predicate; a single wake-up could
        // land on the wrong waiter.
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
    }
    // The count only grows, so `n` means arrivals since the gate was made, and a handler that
    // arrived before this call still counts.
    void awaitArrivals(int n) {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return arrived_ >= n; });
    }
    void open() {
        std::lock_guard lock(m_);
        // Nothing sets this back to false: an opened gate stays open for the rest of its life.
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int arrived_ = 0;
    bool open_ = false;
};

// Winsock has to be started before its first socket call. The function-local static in boundSocket
// constructs this once, on first use, even when several threads get there together.
struct WinsockInit {
    WinsockInit() {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
    }
};

// A listening socket on an ephemeral port of 127.0.0.1; `listen` false leaves it bound
// only, so that connections to it are refused.
SOCKET boundSocket(int& port, bool listen) {
    static WinsockInit init;
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // Zeroing the address leaves sin_port at 0, which asks bind for any free port, so that tests
    // do not collide on a fixed one.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    if (listen) {
        EXPECT_EQ(::listen(s, 64), 0);
    }
    // The chosen port is known only after bind, so it is read back from the socket and turned from
    // network into host byte order.
    int len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return s;
}

// A send may take just part of the data, so the view shrinks by what was taken until it is empty.
// A failed send ends the loop silently, because in some tests the client has given up by the time
// the handler writes.
void sendAll(SOCKET c, std::string_view data) {
    while (!data.empty()) {
        int n = ::send(c, data.data(), static_cast<int>(data.size()), 0);
        if (n <= 0) return;
        data.remove_prefix(static_cast<size_t>(n));
    }
}

// Reads one request: the head and as much body as its Content-Length announces.
std::string readRequest(SOCKET c) {
    std::string data;
    char buf[4096];
    // npos means that the head is not complete yet and the total length is therefore unknown.
    size_t need = std::string::npos;
    while (need == std::string::npos || data.size() < need) {
        int n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
        size_t end = data.find("\r\n\r\n");
        // Computed once, when the blank line first shows up. With the head's end at 120 and
        // "Content-Length: 2", the total is 120 + 4 + 2 = 126 bytes; without that header the
        // request ends with its blank line.
        if (need == std::string::npos && end != std::string::npos) {
            size_t length = 0;
            size_t at = data.find("\r\nContent-Length: ");
            // The 18 skips the line break, the name, the colon and the space; stoul then stops at
            // the first character that is not a digit. A match after the head's end belongs to the
            // body and is ignored. The search is case-sensitive.
            if (at != std::string::npos && at < end) length = std::stoul(data.substr(at + 18));
            need = end + 4 + length;
        }
    }
    return data;
}

// The path of a request's first line.
std::string pathOf(const std::string& request) {
    size_t a = request.find(' ');
    size_t b = request.find(' ', a + 1);
    return request.substr(a + 1, b - a - 1);
}

// "METHOD path body" of a request as it was read.
std::string summary(const std::string& request) {
    const size_t end = request.find("\r\n\r\n");
    return request.substr(0, request.find(' ')) + " " + pathOf(request) + " " +
           (end == std::string::npos ? std::string() : request.substr(end + 4));
}

// Answers every connection with what the handler sends, one request per connection. With
// `listenOnce` it stops listening once it took the first connection, so that a second one
// to its port is refused.
class Server {
public:
    using Handler = std::function<void(const std::string& request, SOCKET c, Gate& gate)>;

    explicit Server(Handler handler, bool listenOnce = false) : handler_(std::move(handler)), listenOnce_(listenOnce) {
        // The socket listens before the constructor returns, so a client may connect at once;
        // connections wait in the queue until the acceptor takes them. The thread starts in the
        // constructor's body, when all members it uses have been initialised.
        listener_ = boundSocket(port_, true);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~Server() {
        // Handlers may still be held at the gate, and their threads could not be joined until it
        // opens.
        gate.open();
        // Closing the listener makes a blocked accept fail, which ends the acceptor. It is joined
        // before the connection threads, so that the list of them no longer grows while it is
        // walked.
        stopListening();
        acceptor_.join();
        std::lock_guard lock(m_);
        for (auto& t : connections_) t.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // Returns a copy taken under the lock, so the caller can go through it while connection
    // threads keep recording.
    std::vector<std::string> requests() {
        std::lock_guard lock(m_);
        return requests_;
    }
    void clearRequests() {
        std::lock_guard lock(m_);
        requests_.clear();
    }

    // Shared by all connections of this server and passed to the handler; the destructor opens it
    // if the test did not.
    Gate gate;

private:
    // Both the acceptor and the destructor may call this. The exchange hands the socket to just
    // one of them, so it is closed once and the later call does nothing.
    void stopListening() {
        if (SOCKET s = listener_.exchange(INVALID_SOCKET); s != INVALID_SOCKET) ::closesocket(s);
    }

    void acceptLoop() {
        for (;;) {
            SOCKET c = ::accept(listener_.load(), nullptr, nullptr);
            // Accepting fails once the listener is closed. After a listenOnce stop the next round
            // passes INVALID_SOCKET and ends here as well.
            if (c == INVALID_SOCKET) return;
            // Done before the connection's thread exists, hence before any answer is written: a
            // client that follows a redirect from the first answer finds the port already closed.
            if (listenOnce_) stopListening();
            std::lock_guard lock(m_);
            connections_.emplace_back([this, c] {
                std::string request = readRequest(c);
                {
                    // The request is recorded before the handler runs. A test whose client has
                    // received an answer can therefore look at requests() right away, without
                    // waiting. The inner scope drops the lock, so a waiting handler does not block
                    // the others.
                    std::lock_guard l(m_);
                    requests_.push_back(request);
                }
                // The connection ends when the handler returns. A handler that writes fewer bytes
                // than it announced thus produces a broken-off body, and one that writes nothing
                // produces a hang-up without an answer.
                handler_(request, c, gate);
                ::shutdown(c, SD_SEND);
                ::closesocket(c);
            });
        }
    }

    Handler handler_;
    bool listenOnce_;
    // Atomic because the acceptor reads it while the destructor may be replacing it.
    std::atomic<SOCKET> listener_{INVALID_SOCKET};
    int port_ = 0;
    std::thread acceptor_;
    std::mutex m_;
    std::vector<std::thread> connections_;
    std::vector<std::string> requests_;
};

// The bytes are captured by value, so the handler does not depend on the argument's lifetime and
// can serve any number of connections.
Server::Handler answer(std::string bytes) {
    return [bytes](const std::string&, SOCKET c, Gate&) { sendAll(c, bytes); };
}

HttpRequest get(const std::string& url) { return HttpRequest{"GET", url, {}, {}}; }

// Checks the bytes on the wire: the request line, the given headers in their given order, the
// computed Content-Length, the body, and that the client adds no User-Agent or Accept header of
// its own.
TEST(WinHttpClient, SendsTheRequestAsGiven) {
    Server server(answer("HTTP/1.1 201 Created\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"));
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
    // Searching with the line breaks on both sides matches a whole header line, so a longer name
    // or a value with something appended would not pass.
    size_t auth = wire.find("\r\nAuthorization: Bearer tok\r\n");
    size_t type = wire.find("\r\nContent-Type: application/json\r\n");
    size_t id = wire.find("\r\nRequestId: 42\r\n");
    ASSERT_NE(auth, std::string::npos) << wire;
    ASSERT_NE(type, std::string::npos) << wire;
    ASSERT_NE(id, std::string::npos) << wire;
    EXPECT_LT(auth, type);
    EXPECT_LT(type, id);
    EXPECT_NE(wire.find("\r\nContent-Length: 2000\r\n"), std::string::npos) << wire;
    EXPECT_EQ(wire.find("User-Agent"), std::string::npos) << wire;
    // A plain substring search, so it also rules out names that begin the same way, such as
    // Accept-Encoding.
    EXPECT_EQ(wire.find("Accept"), std::string::npos) << wire;
    EXPECT_EQ(wire.substr(wire.find("\r\n\r\n") + 4), std::string(2000, 'x'));
}

TEST(WinHttpClient, GetCarriesNoBodyAndNoContentType) {
    Server server(answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
    auto client = makeHttpClient();
    auto r = client->send(HttpRequest{"GET", server.url("/api/status"), {{"Authorization", "Bearer x"}}, {}},
                          std::nullopt);
    ASSERT_TRUE(r) << r.error().text();
    const std::string wire = server.requests().at(0);
    EXPECT_EQ(wire.substr(0, wire.find("\r\n")), "GET /api/status HTTP/1.1");
    EXPECT_NE(wire.find("\r\nAuthorization: Bearer x\r\n"), std::string::npos) << wire;
    EXPECT_EQ(wire.find("Content-Type"), std::string::npos) << wire;
    // Nothing may follow the blank line that ends the head.
    EXPECT_EQ(wire.substr(wire.find("\r\n\r\n") + 4), "");
}

TEST(WinHttpClient, ReturnsStatusAndBodyOfEveryAnswer) {
    Server server([](const std::string& request, SOCKET c, Gate&) {
        // The prefix "/status/" is 8 characters long, so "/status/404" gives "404", which becomes
        // both the status and the end of the body.
        const std::string code = pathOf(request).substr(8);  // "/status/NNN"
        // A 204 answer has no body by the HTTP standard, so it is the one status answered with an
        // empty one.
        const std::string body = code == "204" ? "" : "body " + code;
        sendAll(c, "HTTP/1.1 " + code + " X\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n" + body);
    });
    auto client = makeHttpClient();
    // Error statuses must come back as ordinary results with their body, not as failures of send.
    for (int status : {200, 201, 204, 400, 404, 500, 503}) {
        auto r = client->send(get(server.url("/status/" + std::to_string(status))), std::nullopt);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->status, status);
        EXPECT_EQ(r->body, status == 204 ? "" : "body " + std::to_string(status));
        EXPECT_EQ(r->readError, "");
    }
}

// The handler is held until the server's destructor opens the gate, so the 300 ms limit is what
// ends the request.
TEST(WinHttpClient, TimeLimitFailsWithDeadlineTextAndKeepsItsStartingLimit) {
    Server server([](const std::string&, SOCKET c, Gate& gate) {
        gate.arriveAndWait();
        sendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nlate");
    });
    auto client = makeHttpClient();
    client->setTimeout(300ms);
    // A starting value that is itself a failure, with a text that the checks below would not
    // accept if the thread left it unchanged.
    Expected<HttpResponse> result = Error("not run");
    std::thread t([&] { result = client->send(get(server.url("/slow")), std::nullopt); });
    // Once the handler has arrived, the request is surely under way with the 300 ms limit. Without
    // this wait the next call could change the limit before send had read it.
    server.gate.awaitArrivals(1);
    client->setTimeout(0ns);  // a request under way keeps the limit it started with
    // The join also makes the result written by the thread visible here, so it must come before
    // the checks.
    t.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "Get \"" + server.url("/slow") +
                                         "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
    EXPECT_EQ(result.error().kind(), ErrorKind::Other);
}

TEST(WinHttpClient, RefusedConnectionNamesTheAddress) {
    int port = 0;
    // Bound but not listening. The socket is kept until the end of the test, so that the port
    // stays taken and nothing else can start to answer on it.
    SOCKET s = boundSocket(port, false);
    const std::string hostPort = "127.0.0.1:" + std::to_string(port);
    auto client = makeHttpClient();
    auto r = client->send(HttpRequest{"POST", "http://" + hostPort + "/api/invoices", {}, "{}"}, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "Post \"http://" + hostPort + "/api/invoices\": dial tcp " + hostPort + ": connect: connection refused");

    // A password in the URL never shows in the text.
    r = client->send(get("http://agent:secret@" + hostPort + "/"), std::nullopt);
    ASSERT_FALSE(r);
    // rfind with position 0 tests for a prefix: the user name stays readable and the password
    // becomes three asterisks. What follows the prefix is left open here.
    EXPECT_EQ(r.error().text().rfind("Get \"http://agent:***@" + hostPort + "/\": ", 0), 0u) << r.error().text();
    EXPECT_EQ(r.error().text().find("secret"), std::string::npos);
    ::closesocket(s);
}

TEST(WinHttpClient, StopTokenCancelsARequestInFlight) {
    Server server([](const std::string&, SOCKET c, Gate& gate) {
        gate.arriveAndWait();
        sendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
    });
    auto client = makeHttpClient();
    std::stop_source stop;
    Expected<HttpResponse> result = Error("not run");
    std::thread t([&] {
        result = client->send(
            HttpRequest{"POST", server.url("/api/invoices"), {{"Content-Type", "application/json"}}, "{}"},
            stop.get_token());
    });
    // The server has read the request by now, so the stop hits a client that is waiting for the
    // answer and not one that has yet to start.
    server.gate.awaitArrivals(1);
    stop.request_stop();
    t.join();
    ASSERT_FALSE(result);
    // A cancelled request has a kind of its own, which lets callers tell it from a time limit,
    // reported as Other.
    EXPECT_EQ(result.error().kind(), ErrorKind::Cancelled);
    EXPECT_EQ(result.error().text(), "Post \"" + server.url("/api/invoices") + "\": context canceled");
}

TEST(WinHttpClient, StoppedTokenSendsNothing) {
    Server server(answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
    auto client = makeHttpClient();
    std::stop_source stop;
    // The stop comes before send is called, so the request must fail without any request reaching
    // the server.
    stop.request_stop();
    auto r = client->send(get(server.url("/x")), stop.get_token());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
    EXPECT_TRUE(server.requests().empty());
}

TEST(WinHttpClient, FollowsTenRedirectsButNotEleven) {
    Server server([](const std::string& request, SOCKET c, Gate&) {
        // The number counts the redirects still to come: "/r/10" leads through "/r/9" down to
        // "/r/0", which is ten redirects and eleven requests. The Location is a bare path, so the
        // client has to resolve it against the current URL.
        int n = std::stoi(pathOf(request).substr(3));  // "/r/N"
        if (n == 0)
            sendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\narrived");
        else
            sendAll(c, "HTTP/1.1 302 Found\r\nLocation: /r/" + std::to_string(n - 1) +
                           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
    auto client = makeHttpClient();
    auto ok = client->send(get(server.url("/r/10")), std::nullopt);
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, "arrived");
    auto tooMany = client->send(get(server.url("/r/11")), std::nullopt);
    ASSERT_FALSE(tooMany);
    // The text names the URL the caller asked for, not "/r/1", where following stopped.
    EXPECT_EQ(tooMany.error().text(), "Get \"" + server.url("/r/11") + "\": stopped after 10 redirects");
}

// Redirects are followed only within the origin; a POST is sent at most twice.
TEST(WinHttpClient, RedirectsStayWithinTheOriginAndAPostIsSentAtMostTwice) {
    // A second server has another port and therefore another origin, even though the host is the
    // same.
    Server other(answer("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nother"));
    // /to/CODE/REST answers CODE with Location /REST; /loop/CODE answers CODE pointing at itself.
    Server server([&other](const std::string& request, SOCKET c, Gate&) {
        const std::string path = pathOf(request);
        auto redirect = [&](const std::string& code, const std::string& to) {
            sendAll(c, "HTTP/1.1 " + code + " X\r\nLocation: " + to +
                           "\r\nContent-Length: 5\r\nConnection: close\r\n\r\nmoved");
        };
        if (path == "/final") {
            // The body repeats the method that arrived, so the answer shows whether a POST was
            // turned into a GET on the way.
            const std::string body = "final " + request.substr(0, request.find(' '));
            sendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n" + body);
        } else if (path == "/elsewhere") {
            redirect("307", other.url("/final"));
        } else if (path.rfind("/loop/", 0) == 0) {
            redirect(path.substr(6), path);
        } else {
            // The code starts after the 4 characters of "/to/". For "/to/303/to/302/final" the
            // next slash is at 7, so the code is "303" and the Location is "/to/302/final", which
            // redirects once more.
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
    // 307 and 308 repeat the POST with its body, while 301, 302 and 303 continue as a GET without
    // one. A call that starts as a POST follows one redirect at most, whatever the second
    // request's method, and then returns the next redirect as its answer. A GET loop makes 11
    // requests, the first and ten followed, before it fails.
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
        // All cases share one server, so the record is emptied to leave just this case's requests
        // in it.
        server.clearRequests();
        auto r = client->send(HttpRequest{c.method, server.url(c.path), {}, c.method == "POST" ? "{}" : ""},
                              std::nullopt);
        if (c.status == 0) {
            ASSERT_FALSE(r);
            // The fixed "Get" fits because the one case with status 0 is a GET.
            EXPECT_EQ(r.error().text(), "Get \"" + server.url(c.path) + "\": " + c.body);
            EXPECT_EQ(r.error().kind(), ErrorKind::Other);
        } else {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(r->status, c.status);
            EXPECT_EQ(r->body, c.body);
            EXPECT_EQ(r->readError, "");
        }
        std::vector<std::string> hits;
        for (const auto& request : server.requests()) hits.push_back(summary(request));
        EXPECT_EQ(hits, c.hits);
    }
    // The redirect to the other origin was handed back as an answer, and nothing was sent there.
    EXPECT_TRUE(other.requests().empty());
}

// An answer is read up to kMaxAnswerBytes and no further.
TEST(WinHttpClient, AnswerIsReadUpToItsLimit) {
    Server server([](const std::string& request, SOCKET c, Gate&) {
        size_t left = std::stoul(pathOf(request).substr(7));  // "/bytes/N"
        sendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(left) + "\r\nConnection: close\r\n\r\n");
        // Made once and shared by the calls, so that large answers go out without building a
        // string of their full size.
        static const std::string chunk(64 * 1024, 'x');
        while (left > 0) {
            // The smaller of the two keeps the last piece within the announced length. A partial
            // send needs no offset into the chunk, because all its bytes are the same.
            const int n = ::send(c, chunk.data(), static_cast<int>(std::min(left, chunk.size())), 0);
            if (n <= 0) return;  // the client stopped reading
            left -= static_cast<size_t>(n);
        }
    });
    auto client = makeHttpClient();
    // Exactly at the limit the answer is complete and has no read error. One byte more still
    // succeeds and keeps the first kMaxAnswerBytes, but readError says that it was cut.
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

// Without a Location there is nowhere to go, so the 302 comes back with its own body.
TEST(WinHttpClient, RedirectWithoutLocationIsAnAnswer) {
    Server server(answer("HTTP/1.1 302 Found\r\nContent-Length: 5\r\nConnection: close\r\n\r\nmoved"));
    auto client = makeHttpClient();
    auto r = client->send(get(server.url("/")), std::nullopt);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(r->body, "moved");
}

TEST(WinHttpClient, BodyBrokenOffKeepsWhatArrived) {
    // 100 bytes are announced and 7 sent before the connection closes. As the status had arrived,
    // the request succeeds with the partial body, and the loss shows in readError alone.
    Server server(answer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial"));
    auto client = makeHttpClient();
    auto r = client->send(get(server.url("/")), std::nullopt);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "partial");
    EXPECT_EQ(r->readError, "unexpected EOF");
}

TEST(WinHttpClient, TimeLimitWhileReadingTheBodyIsAReadError) {
    Server server([](const std::string&, SOCKET c, Gate& gate) {
        // The head and 7 of 100 bytes go out before the handler waits, so the limit runs out while
        // the body is being read and not while headers are awaited. That makes it a read error on
        // a successful answer.
        sendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
        gate.arriveAndWait();
    });
    auto client = makeHttpClient();
    client->setTimeout(300ms);
    auto r = client->send(get(server.url("/")), std::nullopt);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "partial");
    EXPECT_NE(r->readError.find("deadline exceeded"), std::string::npos) << r->readError;
}

TEST(WinHttpClient, RequestsThatCannotBeSent) {
    struct Case {
        std::string url, text;
    };
    // Text before the first colon counts as the scheme, so "localhost:8080/api" is refused for its
    // scheme "localhost". A port that is not a number already fails in parsing, which is why that
    // text starts with "parse" and not with the method.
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

TEST(WinHttpClient, HeadersThatWouldSplitTheRequestAreRefused) {
    Server server(answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
    auto client = makeHttpClient();
    const std::string url = server.url("/api/status");
    // The line break in the value would begin a header line of its own on the wire.
    auto r = client->send(HttpRequest{"GET", url, {{"Authorization", "Bearer a\r\nX-Injected: 1"}}, {}}, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Get \"" + url + "\": net/http: invalid header field value for \"Authorization\"");
    // A space is not allowed in a header name; the text quotes the name here, whereas for a bad
    // value it names the header but does not show the value.
    r = client->send(HttpRequest{"GET", url, {{"Request Id", "1"}}, {}}, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Get \"" + url + "\": net/http: invalid header field name \"Request Id\"");
    EXPECT_TRUE(server.requests().empty());
}

// Only a failure that certainly left nothing on the wire is NotSent; anything that may
// have reached the server is Other, and an answer of any status is no failure at all.
TEST(WinHttpClient, FailuresTellWhetherTheRequestCanHaveLeft) {
    int port = 0;
    SOCKET refusing = boundSocket(port, false);
    const std::string refused = "http://127.0.0.1:" + std::to_string(port) + "/api/invoices";

    Server silent([](const std::string&, SOCKET, Gate& gate) { gate.arriveAndWait(); });  // never answers
    // The empty handler returns at once, so the connection closes without a single byte of an
    // answer, though the request was read.
    Server closing([](const std::string&, SOCKET, Gate&) {});  // hangs up after the request
    Server busy(answer("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbusy"));
    // Redirects within its origin, where nothing listens any more.
    Server redirecting(answer("HTTP/1.1 307 Temporary Redirect\r\nLocation: /api/invoices/again"
                              "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"),
                       /*listenOnce=*/true);

    // `cause` is compared with the end of the text only; an empty one accepts any text, for the
    // case where just the kind matters.
    struct Case {
        std::string name;
        HttpRequest request;
        std::chrono::nanoseconds limit;
        std::optional<ErrorKind> kind;  // none: an answer comes back
        std::string cause;              // the end of the failure text
    };
    auto post = [](std::string url) { return HttpRequest{"POST", std::move(url), {}, "{}"}; };
    // "refused" and "refused after a redirect" end in the same text but differ in kind, because in
    // the second the first POST had already reached the server. "bad header" aims at the refusing
    // port: getting the header's error and not a refusal shows that headers are checked before
    // connecting.
    const Case cases[] = {
        {"refused", post(refused), 0ns, ErrorKind::NotSent, "connect: connection refused"},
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
        // The client is shared, so the limit is set anew for each case; otherwise the 300 ms would
        // carry over to the cases after it.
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
        // The length is checked first, since the subtraction would wrap around for a text shorter
        // than the cause.
        EXPECT_TRUE(text.size() >= c.cause.size() && text.compare(text.size() - c.cause.size(), c.cause.size(), c.cause) == 0)
            << text;
    }
    // The servers that count as reached did read the whole request, and only they.
    silent.gate.awaitArrivals(1);
    // Exactly one request each: the POST was not repeated after the hang-up or after the failed
    // redirect. The body right behind the blank line shows that the request had arrived whole.
    for (Server* reached : {&silent, &closing, &redirecting}) {
        ASSERT_EQ(reached->requests().size(), 1u);
        EXPECT_NE(reached->requests()[0].find("\r\n\r\n{}"), std::string::npos) << reached->requests()[0];
    }
    ::closesocket(refusing);
}

TEST(WinHttpClient, ServesManyConcurrentRequests) {
    Server server([](const std::string& request, SOCKET c, Gate&) {
        const std::string path = pathOf(request);
        // "/echo?i=7" gives "7", so the answer tells which thread's request it belongs to, and a
        // mix-up between concurrent requests would show in the body.
        const std::string i = path.substr(path.find('=') + 1);
        sendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(i.size()) + "\r\nConnection: close\r\n\r\n" + i);
    });
    auto client = makeHttpClient();
    client->setTimeout(60s);
    constexpr int kThreads = 16;
    // Sized before the threads start and not resized after. A thread writes only the elements at
    // its own index, so no lock is needed, and the results are read after the joins.
    std::vector<std::string> bodies(kThreads);
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            // 16 threads with 4 requests each make 64 through one client. A failure in any round
            // stays in `errors`, while `bodies` keeps the last answer received.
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
