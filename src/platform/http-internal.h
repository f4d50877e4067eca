// Pieces of the HTTP client that do not depend on the transport: URL splitting and the
// wording of failures. Shared by the libcurl and WinHTTP implementations.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/expected.h"
#include "platform/http.h"

namespace kvx::platform::detail {

/// A URL split into its parts, as they were written (nothing is unescaped).
struct UrlParts {
    std::string scheme;    // lower case; empty when the URL names none
    std::string userinfo;  // before '@' in the authority, without the '@'
    bool hasUserinfo = false;
    std::string host;      // host with its port, "[v6]:port" kept as written
    bool hasAuthority = false;
    std::string path;      // from the first '/' after the authority, or the opaque rest
    std::string query;     // after '?', without it
    std::string fragment;  // after '#', without it
};

/// Splits and checks a URL. Fails with `parse "<url>": <reason>` like a strict parser.
Expected<UrlParts> parseUrl(const std::string& url);

/// The URL as failure texts show it: a password in it is replaced by "***".
std::string redactUrl(const std::string& url);

/// Quotes a text with escapes for '"', '\\', control characters and invalid UTF-8.
std::string quote(std::string_view text);

/// The start of every transport failure: `Post "<url>"` (method capitalised, URL quoted
/// and without its password).
std::string failurePrefix(std::string_view method, const std::string& url);

/// Host and port of a URL's authority for failure texts ("example.com:443"), with the
/// scheme's default port when none is written.
std::string hostPort(const UrlParts& url);

/// The check a transport makes before it sends: the scheme must be http or https and a
/// host must be named. The error is the cause alone (`unsupported protocol scheme "ftp"`).
Expected<void> checkSendable(const UrlParts& url);

/// The check of the request's headers a transport makes before it sends: a name must be a
/// token and a value must hold no line break or other control character. The error is the
/// cause alone (`net/http: invalid header field value for "Authorization"`).
Expected<void> checkHeaders(const std::vector<std::pair<std::string, std::string>>& headers);

/// Text of the failure when the time limit runs out before the answer's headers arrived.
inline constexpr std::string_view kTimeoutAwaitingHeaders =
    "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";

/// Text of the read error when the time limit runs out while the body is being read.
inline constexpr std::string_view kTimeoutReadingBody =
    "context deadline exceeded (Client.Timeout or context cancellation while reading body)";

/// Text of the failure when the caller's stop token fired.
inline constexpr std::string_view kCanceled = "context canceled";

/// Text of the failure when an eleventh redirect in a row was answered.
inline constexpr std::string_view kTooManyRedirects = "stopped after 10 redirects";

/// The most redirects a GET follows.
inline constexpr int kMaxRedirects = 10;

/// Whether two URLs have the same origin: scheme, host without letter case, and port with
/// the scheme's default filled in (leading zeros do not count).
bool sameOrigin(const UrlParts& a, const UrlParts& b);

/// Where a Location header points, taken relative to the URL that answered with it.
std::string resolveLocation(const UrlParts& base, std::string_view location);

/// What a transport does with an answer once its headers are there (see HttpClient's
/// comment for the rule).
struct NextHop {
    enum class Action {
        Answer,  // return it as the response, body and all
        Follow,  // send the request again to `url`, without reading this answer's body
        Fail,    // fail with `cause` (kind Other: the request was sent)
    };
    Action action = Action::Answer;
    UrlParts url;             // Follow: where to
    std::string urlText;      // Follow: the same, as text
    std::string method;       // Follow: the method of the next hop
    bool dropBody = false;    // Follow: the next hop carries no body
    std::string cause;        // Fail
};

/// The redirect rule that both transports apply. `current` is the URL and `method` the
/// method of the hop that answered, `followed` the number of redirects followed before it.
NextHop nextHop(const HttpRequest& request, const UrlParts& current, std::string_view method, int followed,
                int status, const std::optional<std::string>& location);

/// Appends to an answer's body what fits under kMaxAnswerBytes; false when not all of
/// `data` fit. The buffer never grows past the limit.
bool appendAnswer(std::string& body, std::string_view data);

}  // namespace kvx::platform::detail
