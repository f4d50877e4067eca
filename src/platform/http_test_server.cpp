/*
 * Runs a small HTTP server on the loopback address whose replies are scripted by the test, and
 * holds ports that do not serve at all. An acceptor thread gives each connection it takes on a
 * thread of its own, which reads one request, records it and passes it to the handler. The mutex
 * m_ guards the recorded requests and the stop flag shared with the test's thread. Shutdown ends
 * the acceptor first and joins the connection threads after it.
 */
#include "platform/http_test_server.h"

#include <gtest/gtest.h>

namespace kvx::platform::test {

namespace {

// Reads one request: the head and as much body as its Content-Length announces.
std::string readRequest(sockets::Handle c) {
    // The total length stays unknown (npos) until the blank line arrives. With that line at offset
    // 60 and a Content-Length of 5, need is 60 + 4 + 5 = 69. If the peer stops early, whatever
    // came is returned, possibly nothing.
    std::string data;
    char buf[4096];
    size_t need = std::string::npos;
    while (need == std::string::npos || data.size() < need) {
        const long n = sockets::receive(c, buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
        // Searches all the data again, since the blank line may be split across two reads.
        const size_t end = data.find("\r\n\r\n");
        if (need == std::string::npos && end != std::string::npos) {
            size_t length = 0;
            // The check against end ignores the same text inside a body. 18 is the length of the
            // searched string, so stoul starts at the digits.
            const size_t at = data.find("\r\nContent-Length: ");
            if (at != std::string::npos && at < end) length = std::stoul(data.substr(at + 18));
            need = end + 4 + length;
        }
    }
    return data;
}

}  // namespace

// One call may take only part of the bytes, so it loops over the remainder. On false, some bytes
// may already have gone out.
bool Connection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        const long n = sockets::send(s_, bytes.data(), bytes.size());
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// For "GET /a HTTP/1.1" the spaces are at 3 and 6, which gives "/a". Without a space, npos + 1
// wraps to 0 and the whole string comes back.
std::string pathOf(const std::string& request) {
    const size_t a = request.find(' ');
    const size_t b = request.find(' ', a + 1);
    return request.substr(a + 1, b - a - 1);
}

// Gives "POST /x hi" for a body "hi"; without a body the trailing space remains.
std::string summary(const std::string& request) {
    const size_t end = request.find("\r\n\r\n");
    return request.substr(0, request.find(' ')) + " " + pathOf(request) + " " +
           (end == std::string::npos ? std::string() : request.substr(end + 4));
}

TestServer::TestServer(Handler handler, bool listenOnce) : handler_(std::move(handler)), listenOnce_(listenOnce) {
    listener_ = sockets::bindLoopback(64, port_);
    EXPECT_NE(listener_, sockets::kInvalid);
    // Started last, because the thread uses the listener at once.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

TestServer::~TestServer() {
    // Opened first, so that a handler waiting on the gate can finish; otherwise the joins below
    // would hang.
    gate.open();
    bool listening = false;
    {
        // stopping_ must be set before the wake connection is made, or the acceptor would serve
        // that connection and block again. The lock also covers listener_, which the acceptor may
        // close itself.
        std::lock_guard lock(m_);
        stopping_ = true;
        listening = listener_ != sockets::kInvalid;
    }
    // A connection of its own wakes the acceptor, the same way on every platform; closing a
    // listener under a blocked accept does not wake it everywhere.
    sockets::Handle wake = listening ? sockets::connectLoopback(port_) : sockets::kInvalid;
    acceptor_.join();
    if (wake != sockets::kInvalid) sockets::close(wake);
    if (listener_ != sockets::kInvalid) sockets::close(listener_);
    // The acceptor has ended: nobody adds connections any more.
    for (auto& t : connections_) t.join();
}

std::string TestServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> TestServer::requests() {
    std::lock_guard lock(m_);
    return requests_;
}

void TestServer::clearRequests() {
    std::lock_guard lock(m_);
    requests_.clear();
}

// Waits without a time limit, and counts only requests since the last clearRequests.
void TestServer::awaitRequests(std::size_t n) {
    std::unique_lock lock(m_);
    arrived_.wait(lock, [&] { return requests_.size() >= n; });
}

void TestServer::acceptLoop() {
    for (;;) {
        // Accepts without holding the lock, so connection threads can record requests meanwhile.
        const sockets::Handle c = sockets::acceptOne(listener_);
        std::lock_guard lock(m_);
        if (c == sockets::kInvalid || stopping_) {
            if (c != sockets::kInvalid) sockets::close(c);
            return;
        }
        connections_.emplace_back([this, c] { serve(c); });
        // With the listener closed after its first connection, later connection attempts find
        // nobody listening.
        if (listenOnce_) {
            sockets::close(listener_);
            listener_ = sockets::kInvalid;
            return;
        }
    }
}

void TestServer::serve(sockets::Handle c) {
    const std::string request = readRequest(c);
    // A connection that carried no byte is no request (a client may give one up unused).
    if (!request.empty()) {
        {
            // Recorded before the handler runs, so awaitRequests can return while the reply is
            // still held back. The lock is released first, so a blocked handler does not block
            // requests().
            std::lock_guard lock(m_);
            requests_.push_back(request);
            arrived_.notify_all();
        }
        Connection connection(c);
        handler_(request, connection, gate);
    }
    sockets::shutdownSend(c);
    sockets::close(c);
}

// The lambda owns its bytes and sends them verbatim, so they must include the status line and
// headers.
TestServer::Handler answer(std::string bytes) {
    return [bytes = std::move(bytes)](const std::string&, Connection& c, Gate&) { c.send(bytes); };
}

// Bound but never listening: the port stays taken while connections to it are refused.
RefusingPort::RefusingPort() : s_(sockets::bindLoopback(-1, port_)) { EXPECT_NE(s_, sockets::kInvalid); }

RefusingPort::~RefusingPort() { sockets::close(s_); }

// Nothing ever accepts here, and the object's own connection occupies the queue of backlog 0. The
// listener must be initialized first, because binding fills in the port that the connect uses.
UnansweredPort::UnansweredPort()
    : listener_(sockets::bindLoopback(0, port_)), queued_(sockets::connectLoopback(port_)) {
    EXPECT_NE(listener_, sockets::kInvalid);
    EXPECT_NE(queued_, sockets::kInvalid);
}

UnansweredPort::~UnansweredPort() {
    sockets::close(queued_);
    sockets::close(listener_);
}

}  // namespace kvx::platform::test
