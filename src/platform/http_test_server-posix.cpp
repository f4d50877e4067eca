// The test server's socket calls on POSIX.
#include "platform/http_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kvx::platform::test::sockets {

namespace {

// Address and port go in network byte order. Port 0 asks the system to choose a free one.
sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
}

}  // namespace

// A negative backlog binds the port without listening on it. The port argument is written only on
// success.
Handle bindLoopback(int backlog, int& port) {
    // SOCK_CLOEXEC keeps the descriptor from leaking into a program started by the test process.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return kInvalid;
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    // The order matters: getsockname comes after bind and overwrites addr, whose port was 0, with
    // the port the system chose.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || (backlog >= 0 && ::listen(fd, backlog) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return kInvalid;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

// Blocks until a connection arrives; every failure is folded into kInvalid.
Handle acceptOne(Handle listener) {
    const int c = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
    return c < 0 ? kInvalid : c;
}

Handle connectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return kInvalid;
    sockaddr_in addr = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return kInvalid;
    }
    return fd;
}

// Returns 0 once the peer has finished sending and a negative value on failure, and may deliver
// fewer bytes than asked.
long receive(Handle s, char* buffer, std::size_t size) { return ::recv(static_cast<int>(s), buffer, size, 0); }

// MSG_NOSIGNAL: a client that stopped reading must not end the test run with SIGPIPE.
long send(Handle s, const char* data, std::size_t size) {
    return ::send(static_cast<int>(s), data, size, MSG_NOSIGNAL);
}

// Ends only the sending direction, so the peer reads end of stream.
void shutdownSend(Handle s) { ::shutdown(static_cast<int>(s), SHUT_WR); }

void close(Handle s) { ::close(static_cast<int>(s)); }

}  // namespace kvx::platform::test::sockets
