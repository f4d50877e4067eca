// libcurl client. Each request runs on its own easy handle inside its own multi handle,
// so that a stop token can wake the transfer at once through curl_multi_wakeup instead of
// waiting for curl's next progress tick.
#include "platform/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "platform/http-internal.h"

namespace kvx::platform {

namespace {

using namespace detail;

// A connection that cannot be set up within this time fails even without an overall
// limit, as a dialer with a fixed timeout would.
constexpr long kConnectTimeoutMs = 30000;

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
    std::string body;
    int status = 0;
    bool sawLocation = false;
    // The status line and headers of the answer that will not be followed further
    // have arrived; a failure after this point is a failure to read the body.
    bool finalHeaders = false;
};

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char a = s[i], b = prefix[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    static_cast<Transfer*>(user)->body.append(data, size * count);
    return size * count;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.substr(0, 5) == "HTTP/") {
        t->finalHeaders = false;
        t->sawLocation = false;
        size_t sp = line.find(' ');
        t->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    } else if (startsWithNoCase(line, "location:")) {
        t->sawLocation = true;
    } else if (line == "\r\n" || line == "\n") {
        const bool informational = t->status >= 100 && t->status < 200;
        const bool followed = t->status >= 300 && t->status < 400 && t->status != 304 && t->sawLocation;
        t->finalHeaders = !informational && !followed;
    }
    return size * count;
}

std::string errnoText(long err) {
    const char* desc = strerrordesc_np(static_cast<int>(err));
    std::string text = desc ? desc : fmt::format("errno {}", err);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

// The address that curl tried last ("127.0.0.1:8080", "[::1]:8080"), or the URL's host
// and port when it never got as far as an address.
std::string dialAddress(CURL* easy, const UrlParts& url) {
    char* ip = nullptr;
    long port = 0;
    if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip && *ip &&
        curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &port) == CURLE_OK && port > 0) {
        if (std::strchr(ip, ':')) return fmt::format("[{}]:{}", ip, port);
        return fmt::format("{}:{}", ip, port);
    }
    return hostPort(url);
}

std::string hostName(const UrlParts& url) {
    std::string hp = hostPort(url);
    return hp.substr(0, hp.rfind(':'));
}

// The URL handed to curl: curl refuses an empty port ("host:/"), which means the default.
std::string curlUrl(const std::string& url, const UrlParts& parts) {
    if (!parts.hasAuthority || parts.host.empty() || parts.host.back() != ':') return url;
    const size_t start = url.find("//") + 2;
    const size_t end = std::min(url.find_first_of("/?#", start), url.size());
    std::string out = url;
    out.erase(end - 1, 1);  // the host is the end of the authority
    return out;
}

class CurlHttpClient final : public HttpClient {
public:
    Expected<HttpResponse> send(const HttpRequest& request, std::optional<std::stop_token> cancel) override {
        // The limit in force when the request starts stays with it to the end.
        const auto limit = timeout();
        const auto started = std::chrono::steady_clock::now();
        const std::string prefix = failurePrefix(request.method, request.url);

        auto parts = parseUrl(request.url);
        if (!parts) return parts.error();
        if (auto sendable = checkSendable(*parts); !sendable)
            return Error(prefix + ": " + sendable.error().text());
        if (auto valid = checkHeaders(request.headers); !valid) return Error(prefix + ": " + valid.error().text());
        if (cancel && cancel->stop_requested()) return Error(prefix + ": " + std::string(kCanceled), ErrorKind::Cancelled);

        initCurlOnce();
        CURL* easy = curl_easy_init();
        CURLM* multi = curl_multi_init();
        if (!easy || !multi) {
            if (easy) curl_easy_cleanup(easy);
            if (multi) curl_multi_cleanup(multi);
            return Error(prefix + ": out of memory");
        }

        Transfer t;
        char errbuf[CURL_ERROR_SIZE] = {};
        curl_slist* headers = nullptr;
        bool hasContentType = false, hasExpect = false;
        for (const auto& [name, value] : request.headers) {
            // "Name:" would tell curl to drop the header; "Name;" sends it empty.
            headers = curl_slist_append(headers, (value.empty() ? name + ";" : name + ": " + value).c_str());
            hasContentType = hasContentType || startsWithNoCase(name + ":", "content-type:");
            hasExpect = hasExpect || startsWithNoCase(name + ":", "expect:");
        }
        // No "Expect: 100-continue" round trip, and no form content type of curl's own.
        if (!hasExpect) headers = curl_slist_append(headers, "Expect:");
        if (!hasContentType) headers = curl_slist_append(headers, "Content-Type:");

        const std::string url = curlUrl(request.url, *parts);
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
        if (limit.count() > 0) {
            // Rounded up: a limit below one millisecond must not turn into no limit.
            const long long ms = (limit.count() + 999999) / 1000000;
            curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
        }
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
        if (request.method == "GET") {
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        } else if (request.method == "POST") {
            // A plain POST, so that 301/302/303 answers turn it into a GET as browsers do.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
        } else {
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
            if (!request.body.empty()) {
                curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
                curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
            }
        }
        curl_multi_add_handle(multi, easy);

        CURLcode result = CURLE_OK;
        std::string multiError;
        bool cancelled = false;
        {
            std::optional<std::stop_callback<std::function<void()>>> wake;
            if (cancel) wake.emplace(*cancel, std::function<void()>([multi] { curl_multi_wakeup(multi); }));
            for (;;) {
                if (cancel && cancel->stop_requested()) {
                    cancelled = true;
                    break;
                }
                int running = 0;
                CURLMcode mc = curl_multi_perform(multi, &running);
                if (mc != CURLM_OK) {
                    multiError = curl_multi_strerror(mc);
                    break;
                }
                if (running == 0) {
                    int left = 0;
                    while (CURLMsg* msg = curl_multi_info_read(multi, &left))
                        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
                    break;
                }
                mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
                if (mc != CURLM_OK) {
                    multiError = curl_multi_strerror(mc);
                    break;
                }
            }
        }  // the stop callback is gone before the multi handle goes

        const std::string curlText = errbuf[0] ? errbuf : curl_easy_strerror(result);
        Expected<HttpResponse> out = finish(easy, *parts, prefix, t, result, curlText, multiError, cancelled, limit, started);
        curl_multi_remove_handle(multi, easy);
        curl_easy_cleanup(easy);
        curl_multi_cleanup(multi);
        curl_slist_free_all(headers);
        return out;
    }

private:
    static Expected<HttpResponse> finish(CURL* easy, const UrlParts& url, const std::string& prefix, Transfer& t,
                                         CURLcode result, const std::string& curlText,
                                         const std::string& multiError, bool cancelled,
                                         std::chrono::nanoseconds limit,
                                         std::chrono::steady_clock::time_point started) {
        if (cancelled) return Error(prefix + ": " + std::string(kCanceled), ErrorKind::Cancelled);
        if (!multiError.empty()) return Error(prefix + ": " + multiError);
        auto response = [&](std::string readError) {
            HttpResponse r;
            long code = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
            r.status = code > 0 ? static_cast<int>(code) : t.status;
            r.body = std::move(t.body);
            r.readError = std::move(readError);
            return r;
        };
        if (result == CURLE_OK) return response("");

        const bool limitReached = limit.count() > 0 && std::chrono::steady_clock::now() - started >= limit;
        if (t.finalHeaders && result != CURLE_TOO_MANY_REDIRECTS && result != CURLE_UNSUPPORTED_PROTOCOL) {
            // The answer is there; only its body broke off.
            if (result == CURLE_OPERATION_TIMEDOUT) return response(std::string(kTimeoutReadingBody));
            if (result == CURLE_PARTIAL_FILE) return response("unexpected EOF");
            return response(curlText);
        }

        std::string cause;
        switch (result) {
        case CURLE_OPERATION_TIMEDOUT: {
            curl_off_t connected = 0, handshaken = 0;
            curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
            curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &handshaken);
            if (limitReached) cause = kTimeoutAwaitingHeaders;
            else if (connected == 0) cause = fmt::format("dial tcp {}: i/o timeout", dialAddress(easy, url));
            else if (url.scheme == "https" && handshaken == 0) cause = "net/http: TLS handshake timeout";
            else cause = kTimeoutAwaitingHeaders;
            break;
        }
        case CURLE_COULDNT_CONNECT: {
            long osErr = 0;
            curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErr);
            std::string reason;
            switch (osErr) {
            case ECONNREFUSED: reason = "connection refused"; break;
            case ENETUNREACH: reason = "network unreachable"; break;
            case EHOSTUNREACH: reason = "no route to host"; break;
            case 0: reason = curlText; break;
            default: reason = errnoText(osErr);
            }
            cause = fmt::format("dial tcp {}: connect: {}", dialAddress(easy, url), reason);
            break;
        }
        case CURLE_COULDNT_RESOLVE_HOST:
            cause = fmt::format("dial tcp: lookup {}: no such host", hostName(url));
            break;
        case CURLE_TOO_MANY_REDIRECTS:
            cause = kTooManyRedirects;
            break;
        case CURLE_UNSUPPORTED_PROTOCOL: {
            // Reached through a redirect: curl names the scheme in quotes.
            std::string text = curlText;
            size_t open = text.find('"'), close = text.find('"', open + 1);
            cause = open != std::string::npos && close != std::string::npos
                        ? fmt::format("unsupported protocol scheme {}", quote(lowerAscii(text.substr(open + 1, close - open - 1))))
                        : text;
            break;
        }
        default:
            cause = curlText;
        }
        return Error(prefix + ": " + cause);
    }

    static std::string lowerAscii(std::string s) {
        for (char& c : s)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return s;
    }
};

}  // namespace

std::unique_ptr<HttpClient> makeHttpClient() {
    initCurlOnce();
    return std::make_unique<CurlHttpClient>();
}

}  // namespace kvx::platform
