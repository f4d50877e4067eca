// A raw HTTP server on 127.0.0.1 for the HTTP client tests: it records every request as it
// arrived on the wire and answers with the bytes a handler writes, so that the exact request
// and broken or stalled answers can be checked the same way against either client. Only the
// few socket calls below differ by platform (http_test_server-posix.cpp, -win32.cpp).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kvx::platform::test {

// The platform's sockets, as far as the test server needs them.
namespace sockets {

using Handle = std::intptr_t;  // an int on POSIX, a SOCKET on Windows
inline constexpr Handle kInvalid = -1;

// A TCP socket bound to an ephemeral port of 127.0.0.1 (stored in `port`), listening with
// the given queue length; a negative one leaves it bound only, so that connections to it
// are refused.
Handle bindLoopback(int backlog, int& port);
Handle acceptOne(Handle listener);  // kInvalid when accepting failed
Handle connectLoopback(int port);   // kInvalid when the connection was not made
long receive(Handle s, char* buffer, std::size_t size);     // 0 at the end, < 0 on failure
long send(Handle s, const char* data, std::size_t size);    // < 0 once the peer is gone
void shutdownSend(Handle s);
void close(Handle s);

}  // namespace sockets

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

private:
    std::mutex m_;
    std::condition_variable cv_;
    int arrived_ = 0;
    bool open_ = false;
};

// One accepted connection, as a handler writes to it.
class Connection {
public:
    explicit Connection(sockets::Handle s) : s_(s) {}
    // Writes all of `bytes`; false once the client has stopped reading.
    bool send(std::string_view bytes);

private:
    sockets::Handle s_;
};

// The path of a request's first line.
std::string pathOf(const std::string& request);

// "METHOD path body" of a request as it was read.
std::string summary(const std::string& request);

// Serves every connection on its own thread, one request per connection: reads the request
// (its head and as much body as its Content-Length announces), records it, and lets the
// handler answer. The connection is closed when the handler returns. With `listenOnce` the
// server stops listening once it took the first connection, so that a second one to its
// port is refused.
class TestServer {
public:
    using Handler = std::function<void(const std::string& request, Connection& c, Gate& gate)>;

    explicit TestServer(Handler handler, bool listenOnce = false);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path) const;
    std::vector<std::string> requests();
    void clearRequests();
    // Waits until at least `n` requests were read.
    void awaitRequests(std::size_t n);

    Gate gate;

private:
    void acceptLoop();
    void serve(sockets::Handle c);

    Handler handler_;
    bool listenOnce_;
    int port_ = 0;
    std::mutex m_;
    std::condition_variable arrived_;
    sockets::Handle listener_ = sockets::kInvalid;  // guarded by m_ once the acceptor runs
    bool stopping_ = false;
    std::vector<std::string> requests_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

// A handler that answers every request with the same bytes.
TestServer::Handler answer(std::string bytes);

// A port of 127.0.0.1 where connections are refused: bound, but not listening.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    int port() const { return port_; }

private:
    int port_ = 0;  // before the socket: the socket's initialiser sets it
    sockets::Handle s_;
};

// A port of 127.0.0.1 whose listener never accepts and whose queue of one is taken, so that
// further attempts to connect go unanswered and run into a time limit before they are
// connected.
class UnansweredPort {
public:
    UnansweredPort();
    ~UnansweredPort();
    UnansweredPort(const UnansweredPort&) = delete;
    UnansweredPort& operator=(const UnansweredPort&) = delete;
    int port() const { return port_; }

private:
    int port_ = 0;  // before the sockets: their initialisers set and use it
    sockets::Handle listener_;
    sockets::Handle queued_;
};

}  // namespace kvx::platform::test
