// The test server's socket calls on Windows (Winsock).
#include "platform/http_test_server.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>

namespace kvx::platform::test::sockets {

namespace {

// Winsock must be started before the first socket call; it stays up for the process.
void startWinsock() {
    // A local static is initialized once even when several threads arrive together. If the start
    // fails, the socket calls that follow fail too and their callers get kInvalid.
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<u_short>(port));
    return addr;
}

SOCKET raw(Handle s) { return static_cast<SOCKET>(s); }
// Maps Winsock's own failure value to kInvalid, so shared code needs to test for one value only.
Handle handle(SOCKET s) { return s == INVALID_SOCKET ? kInvalid : static_cast<Handle>(s); }
// Winsock takes lengths as int, so a larger size is capped: 3221225472 becomes 2147483647. A
// caller has to loop for the rest, as Connection::send does.
int chunk(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, INT_MAX)); }

}  // namespace

// A negative backlog leaves the socket bound but not listening, and port is set only on success.
Handle bindLoopback(int backlog, int& port) {
    startWinsock();
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return kInvalid;
    sockaddr_in addr = loopback(0);
    int len = sizeof addr;
    // The address was bound with port 0, so getsockname has to run after bind to learn the real
    // port.
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || (backlog >= 0 && ::listen(s, backlog) != 0) ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::closesocket(s);
        return kInvalid;
    }
    port = ntohs(addr.sin_port);
    return handle(s);
}

// Needs no startWinsock, since a listener comes from bindLoopback, which has already called it.
Handle acceptOne(Handle listener) { return handle(::accept(raw(listener), nullptr, nullptr)); }

Handle connectLoopback(int port) {
    // Repeated here so that connecting also works before anything was bound.
    startWinsock();
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return kInvalid;
    sockaddr_in addr = loopback(port);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::closesocket(s);
        return kInvalid;
    }
    return handle(s);
}

// An orderly end gives 0 and a failure gives SOCKET_ERROR, which is -1, so callers can stop on n
// <= 0.
long receive(Handle s, char* buffer, std::size_t size) { return ::recv(raw(s), buffer, chunk(size), 0); }

long send(Handle s, const char* data, std::size_t size) { return ::send(raw(s), data, chunk(size), 0); }

void shutdownSend(Handle s) { ::shutdown(raw(s), SD_SEND); }

void close(Handle s) { ::closesocket(raw(s)); }

}  // namespace kvx::platform::test::sockets
