// The one HTTP client of the process: concurrent requests, an overall time limit
// that can be replaced at any time, and cancellation of requests in flight.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/expected.h"

namespace kvx::platform {

struct HttpRequest {
    std::string method;  // "GET" or "POST"
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // sent exactly, in order
    std::string body;
};

struct HttpResponse {
    int status = 0;
    std::string body;        // what arrived, even when reading broke off
    std::string readError;   // empty when the body was read completely
};

/// The most of an answer's body that is read; the rest is left unread (see kAnswerTooLarge).
inline constexpr std::size_t kMaxAnswerBytes = 16 * 1024 * 1024;

/// The read error of an answer whose body is larger than kMaxAnswerBytes.
inline constexpr std::string_view kAnswerTooLarge = "answer larger than 16 MiB, not read further";

/// Checks that a URL can be turned into a request (the step "build the request").
/// Fails with a text like `parse "<url>": invalid port ":x" after host`.
Expected<void> validateUrl(const std::string& url);

/// HTTP(S) client. Failure texts follow one pattern so that callers can classify them:
/// `<Method> "<url>": <cause>`, where the cause contains "connection refused",
/// "network unreachable", "Client.Timeout exceeded" / "deadline exceeded" for the time
/// limit, and "context canceled" (kind Cancelled) when the stop token fired.
///
/// The kind tells whether the request can have reached the peer. NotSent (or Transient,
/// when no socket or memory was to be had, on POSIX): certainly no byte
/// of it left, on any hop, so sending it again cannot make it arrive twice: it failed the
/// checks before sending (URL, scheme, headers), or the name was not resolved, the
/// connection could not be made, or a time-out or TLS failure came before the connection
/// or its handshake was complete. Other: everything else, among them a time limit that ran
/// out once the request may have been sent, a connection dropped after it, a failure on a
/// later redirect hop and too many redirects; in doubt the kind is Other (WinHTTP cannot
/// tell whether the overall limit cut off a connect or a sent request). Cancelled: the stop
/// token fired, sent or not.
///
/// Redirects (301, 302, 303, 307, 308 with a Location) are followed only within the
/// request's origin: same scheme, same host (without letter case), same port (the scheme's
/// default made explicit, so "http://h/" and "http://h:80/" are one origin). A redirect
/// elsewhere is not followed and its 3xx answer is returned as it is, so that nothing but
/// the configured peer can receive the request or answer it. A GET (or HEAD) without a
/// body follows at most ten; the eleventh fails with "stopped after 10 redirects". Any
/// other request (a POST, or one with a body) follows at most one, so it is sent at most
/// twice; a second redirect is returned as it is. 301, 302 and 303 turn the request into a GET without a body (not a
/// HEAD); 307 and 308 send it again as it was.
///
/// An answer's body is read up to kMaxAnswerBytes. A larger one is cut there: the response
/// holds the status, exactly that many bytes of the body and readError kAnswerTooLarge.
class HttpClient {
public:
    virtual ~HttpClient() = default;

    /// Replaces the overall time limit; zero or less means none. Requests already
    /// under way keep the limit they started with.
    void setTimeout(std::chrono::nanoseconds limit) { timeoutNs_.store(limit.count()); }
    std::chrono::nanoseconds timeout() const { return std::chrono::nanoseconds(timeoutNs_.load()); }

    /// Sends one request and reads the whole answer. Certificates are verified and
    /// redirects are followed as told above. When `cancel` is given and fires, the request is
    /// aborted and fails with kind Cancelled. Safe to call from many threads at once.
    virtual Expected<HttpResponse> send(const HttpRequest& request,
                                        std::optional<std::stop_token> cancel) = 0;

private:
    std::atomic<long long> timeoutNs_{0};
};

/// The platform's client (libcurl on POSIX, WinHTTP on Windows).
std::unique_ptr<HttpClient> makeHttpClient();

}  // namespace kvx::platform
