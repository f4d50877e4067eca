// libcurl client. Each request runs on its own easy handle inside its own multi handle,
// so that a stop token can wake the transfer at once through curl_multi_wakeup instead of
// waiting for curl's next progress tick.
//
// libcurl is loaded at the first request, not at start-up: it brings some thirty libraries
// (TLS, Kerberos, LDAP, SSH, IDN, ...) whose loading and resident pages would otherwise be
// paid by every start and by an agent that is only waiting for files.
//
// Redirects are followed here, one transfer per hop, rather than by libcurl, so that the
// rule of which ones are followed is the same on both transports (http-internal.h).
#include "platform/http.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "common/ascii.h"
#include "platform/http-internal.h"
#include "platform/posix-internal.h"

namespace kvx::platform {

namespace {

using posix::errnoText;
using posix::errnoKind;

using namespace detail;

// A connection that cannot be set up within this time fails even without an overall
// limit, as a dialer with a fixed timeout would.
constexpr long kConnectTimeoutMs = 30000;

// The libcurl functions this client calls.
struct CurlLib {
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_multi_init) multi_init = nullptr;
    decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
    decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
    decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
    decltype(&::curl_multi_perform) multi_perform = nullptr;
    decltype(&::curl_multi_poll) multi_poll = nullptr;
    decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
    decltype(&::curl_multi_info_read) multi_info_read = nullptr;
    decltype(&::curl_multi_strerror) multi_strerror = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

struct CurlLoad {
    CurlLib lib;
    std::string error;  // why libcurl cannot be used; empty when it can
};

// Loads and initialises libcurl once per process; it stays loaded to the end.
const CurlLoad& loadCurl() {
    static const CurlLoad loaded = [] {
        CurlLoad r;
        void* handle = nullptr;
        // The build's TLS flavour first; the other one offers the same functions.
        for (const char* name : {"libcurl.so.4", "libcurl-gnutls.so.4"}) {
            handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
            if (handle) break;
            if (r.error.empty()) {
                const char* why = ::dlerror();
                r.error = why ? why : fmt::format("cannot load {}", name);
            }
        }
        if (!handle) return r;
        r.error.clear();
        auto bind = [&](auto& fn, const char* name) {
            if (void* p = ::dlsym(handle, name))
                fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(p);
            else if (r.error.empty())
                r.error = fmt::format("libcurl has no {}", name);
        };
        CurlLib& l = r.lib;
        bind(l.global_init, "curl_global_init");
        bind(l.easy_init, "curl_easy_init");
        bind(l.easy_cleanup, "curl_easy_cleanup");
        bind(l.easy_setopt, "curl_easy_setopt");
        bind(l.easy_getinfo, "curl_easy_getinfo");
        bind(l.easy_strerror, "curl_easy_strerror");
        bind(l.multi_init, "curl_multi_init");
        bind(l.multi_cleanup, "curl_multi_cleanup");
        bind(l.multi_add_handle, "curl_multi_add_handle");
        bind(l.multi_remove_handle, "curl_multi_remove_handle");
        bind(l.multi_perform, "curl_multi_perform");
        bind(l.multi_poll, "curl_multi_poll");
        bind(l.multi_wakeup, "curl_multi_wakeup");
        bind(l.multi_info_read, "curl_multi_info_read");
        bind(l.multi_strerror, "curl_multi_strerror");
        bind(l.slist_append, "curl_slist_append");
        bind(l.slist_free_all, "curl_slist_free_all");
        if (r.error.empty() && l.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            r.error = "libcurl could not be initialised";
        return r;
    }();
    return loaded;
}

// The loaded functions; only called once loadCurl has succeeded.
const CurlLib& curl() { return loadCurl().lib; }

// One hop of a request: what its answer is judged against, and what arrived of it.
struct Transfer {
    const HttpRequest* request = nullptr;
    const UrlParts* url = nullptr;
    std::string method;
    int followed = 0;

    int status = 0;
    std::optional<std::string> location;
    // Set once the headers of the answer (not a 1xx) are complete: what is done with it.
    // From then on a failure is a failure to read the body.
    std::optional<NextHop> next;
    std::string body;
    bool tooLarge = false;  // the body went on past kMaxAnswerBytes
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (appendAnswer(t->body, std::string_view(data, size * count))) return size * count;
    t->tooLarge = true;
    return 0;  // ends the transfer
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.substr(0, 5) == "HTTP/") {
        t->next.reset();
        t->location.reset();
        size_t sp = line.find(' ');
        t->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    } else if (ascii::startsWithIgnoringCase(line, "location:")) {
        if (!t->location) {
            std::string_view value = line.substr(9);
            value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
            value.remove_suffix(value.size() - std::min(value.find_last_not_of(" \t\r\n") + 1, value.size()));
            t->location = std::string(value);
        }
    } else if ((line == "\r\n" || line == "\n") && !t->next && !(t->status >= 100 && t->status < 200)) {
        t->next = nextHop(*t->request, *t->url, t->method, t->followed, t->status, t->location);
        // The body of an answer that is not returned is not read (as on WinHTTP): the
        // transfer ends here and the next hop, if any, starts at once.
        if (t->next->action != NextHop::Action::Answer) return 0;
    }
    return size * count;
}

// The address that curl tried last ("127.0.0.1:8080", "[::1]:8080"), or the URL's host
// and port when it never got as far as an address.
std::string dialAddress(CURL* easy, const UrlParts& url) {
    char* ip = nullptr;
    long port = 0;
    if (curl().easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip && *ip &&
        curl().easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &port) == CURLE_OK && port > 0) {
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
        if (!parts) return Error(parts.error().text(), ErrorKind::NotSent);
        if (auto sendable = checkSendable(*parts); !sendable)
            return Error(prefix + ": " + sendable.error().text(), ErrorKind::NotSent);
        if (auto valid = checkHeaders(request.headers); !valid)
            return Error(prefix + ": " + valid.error().text(), ErrorKind::NotSent);
        if (cancel && cancel->stop_requested()) return Error(prefix + ": " + std::string(kCanceled), ErrorKind::Cancelled);

        if (const std::string& unusable = loadCurl().error; !unusable.empty())
            return Error(prefix + ": " + unusable, ErrorKind::NotSent);
        const CurlLib& lib = curl();
        CURL* easy = lib.easy_init();
        CURLM* multi = lib.multi_init();
        if (!easy || !multi) {
            if (easy) lib.easy_cleanup(easy);
            if (multi) lib.multi_cleanup(multi);
            return Error(prefix + ": out of memory", ErrorKind::Transient);
        }

        Transfer t;
        char errbuf[CURL_ERROR_SIZE] = {};
        curl_slist* headers = nullptr;
        bool hasContentType = false, hasExpect = false;
        for (const auto& [name, value] : request.headers) {
            // "Name:" would tell curl to drop the header; "Name;" sends it empty.
            headers = lib.slist_append(headers, (value.empty() ? name + ";" : name + ": " + value).c_str());
            hasContentType = hasContentType || ascii::startsWithIgnoringCase(name + ":", "content-type:");
            hasExpect = hasExpect || ascii::startsWithIgnoringCase(name + ":", "expect:");
        }
        // No "Expect: 100-continue" round trip, and no form content type of curl's own.
        if (!hasExpect) headers = lib.slist_append(headers, "Expect:");
        if (!hasContentType) headers = lib.slist_append(headers, "Content-Type:");

        lib.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        lib.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        lib.easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
        lib.easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        // Redirects are followed below, hop by hop, by the rule both transports share.
        lib.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        lib.easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        lib.easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        lib.easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
        lib.easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
        lib.easy_setopt(easy, CURLOPT_WRITEDATA, &t);
        lib.easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
        lib.easy_setopt(easy, CURLOPT_HEADERDATA, &t);

        Expected<HttpResponse> out = Error(prefix + ": " + std::string(kCanceled), ErrorKind::Cancelled);
        {
            std::optional<std::stop_callback<std::function<void()>>> wake;
            if (cancel) wake.emplace(*cancel, std::function<void()>([multi, &lib] { lib.multi_wakeup(multi); }));
            UrlParts url = std::move(*parts);
            std::string urlText = request.url;
            std::string method = request.method;
            const std::string noBody;
            const std::string* body = &request.body;
            for (int followed = 0;; ++followed) {
                if (limit.count() > 0) {
                    // A later hop gets what is left of the limit. Rounded up: a limit below
                    // one millisecond must not turn into no limit.
                    const std::chrono::nanoseconds left =
                        followed == 0 ? limit : limit - (std::chrono::steady_clock::now() - started);
                    if (left.count() <= 0) {
                        out = Error(prefix + ": " + std::string(kTimeoutAwaitingHeaders));
                        break;
                    }
                    const long long ms = (left.count() + 999999) / 1000000;
                    lib.easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
                }
                lib.easy_setopt(easy, CURLOPT_URL, curlUrl(urlText, url).c_str());
                setMethod(easy, method, *body);
                t = Transfer{};
                t.request = &request;
                t.url = &url;
                t.method = method;
                t.followed = followed;
                errbuf[0] = '\0';

                const Outcome hop = perform(multi, easy, cancel);
                if (!hop.cancelled && hop.multiError.empty() && t.next && t.next->action == NextHop::Action::Follow) {
                    url = std::move(t.next->url);
                    urlText = std::move(t.next->urlText);
                    method = std::move(t.next->method);
                    if (t.next->dropBody) body = &noBody;
                    continue;
                }
                const std::string curlText = errbuf[0] ? errbuf : lib.easy_strerror(hop.result);
                out = finish(easy, url, prefix, t, hop, curlText, limit, started, followed);
                break;
            }
        }  // the stop callback is gone before the multi handle goes

        lib.easy_cleanup(easy);
        lib.multi_cleanup(multi);
        lib.slist_free_all(headers);
        return out;
    }

private:
    struct Outcome {
        CURLcode result = CURLE_OK;
        std::string multiError;
        bool cancelled = false;
    };

    // Runs one transfer of the easy handle to its end, or until the stop token fires.
    static Outcome perform(CURLM* multi, CURL* easy, const std::optional<std::stop_token>& cancel) {
        const CurlLib& lib = curl();
        Outcome o;
        lib.multi_add_handle(multi, easy);
        for (;;) {
            if (cancel && cancel->stop_requested()) {
                o.cancelled = true;
                break;
            }
            int running = 0;
            CURLMcode mc = lib.multi_perform(multi, &running);
            if (mc != CURLM_OK) {
                o.multiError = lib.multi_strerror(mc);
                break;
            }
            if (running == 0) {
                int left = 0;
                while (CURLMsg* msg = lib.multi_info_read(multi, &left))
                    if (msg->msg == CURLMSG_DONE) o.result = msg->data.result;
                break;
            }
            mc = lib.multi_poll(multi, nullptr, 0, 1000, nullptr);
            if (mc != CURLM_OK) {
                o.multiError = lib.multi_strerror(mc);
                break;
            }
        }
        lib.multi_remove_handle(multi, easy);
        return o;
    }

    // The method and body of one hop; the handle may carry another hop's before.
    static void setMethod(CURL* easy, const std::string& method, const std::string& body) {
        const CurlLib& lib = curl();
        lib.easy_setopt(easy, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
        if (method == "POST" || (method != "GET" && !body.empty())) {
            lib.easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            lib.easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
        } else {
            lib.easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        }
        if (method != "GET" && method != "POST") lib.easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    static Expected<HttpResponse> finish(CURL* easy, const UrlParts& url, const std::string& prefix, Transfer& t,
                                         const Outcome& hop, const std::string& curlText,
                                         std::chrono::nanoseconds limit,
                                         std::chrono::steady_clock::time_point started, int followed) {
        const CURLcode result = hop.result;
        if (hop.cancelled) return Error(prefix + ": " + std::string(kCanceled), ErrorKind::Cancelled);
        if (!hop.multiError.empty()) return Error(prefix + ": " + hop.multiError);
        if (t.next && t.next->action == NextHop::Action::Fail) return Error(prefix + ": " + t.next->cause);
        auto response = [&](std::string readError) {
            HttpResponse r;
            long code = 0;
            curl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
            r.status = code > 0 ? static_cast<int>(code) : t.status;
            r.body = std::move(t.body);
            r.readError = std::move(readError);
            return r;
        };
        if (t.tooLarge) return response(std::string(kAnswerTooLarge));
        if (result == CURLE_OK) return response("");

        const bool limitReached = limit.count() > 0 && std::chrono::steady_clock::now() - started >= limit;
        if (t.next) {
            // The answer is there; only its body broke off.
            if (result == CURLE_OPERATION_TIMEDOUT) return response(std::string(kTimeoutReadingBody));
            if (result == CURLE_PARTIAL_FILE) return response("unexpected EOF");
            return response(curlText);
        }

        std::string cause;
        switch (result) {
        case CURLE_OPERATION_TIMEDOUT: {
            curl_off_t connected = 0, handshaken = 0;
            curl().easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
            curl().easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &handshaken);
            if (limitReached) cause = kTimeoutAwaitingHeaders;
            else if (connected == 0) cause = fmt::format("dial tcp {}: i/o timeout", dialAddress(easy, url));
            else if (url.scheme == "https" && handshaken == 0) cause = "net/http: TLS handshake timeout";
            else cause = kTimeoutAwaitingHeaders;
            break;
        }
        case CURLE_COULDNT_CONNECT: {
            long osErr = 0;
            curl().easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErr);
            std::string reason;
            switch (osErr) {
            case ECONNREFUSED: reason = "connection refused"; break;
            case ENETUNREACH: reason = "network unreachable"; break;
            case EHOSTUNREACH: reason = "no route to host"; break;
            case 0: reason = curlText; break;
            default: reason = errnoText(static_cast<int>(osErr));
            }
            cause = fmt::format("dial tcp {}: connect: {}", dialAddress(easy, url), reason);
            break;
        }
        case CURLE_COULDNT_RESOLVE_HOST:
            cause = fmt::format("dial tcp: lookup {}: no such host", hostName(url));
            break;
        default:
            cause = curlText;
        }
        // Once a redirect was followed, an earlier hop has sent the request.
        if (followed > 0 || !nothingSent(easy, result, url)) return Error(prefix + ": " + cause);
        // No socket to be had: the machine ran short, and the same request may work later.
        long osErr = 0;
        if (result == CURLE_COULDNT_CONNECT && curl().easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErr) == CURLE_OK &&
            errnoKind(static_cast<int>(osErr)) == ErrorKind::Transient)
            return Error(prefix + ": " + cause, ErrorKind::Transient);
        return Error(prefix + ": " + cause, ErrorKind::NotSent);
    }

    // Whether a failed transfer certainly wrote no byte of a request. libcurl adds what it
    // writes of each request, on every hop, to CURLINFO_REQUEST_SIZE, but a request whose
    // first write found the socket full goes out later uncounted; so only the failures that
    // come before anything is written (name lookup, connect, TLS handshake, a time-out
    // before those were done) are trusted, and only while the count is still zero.
    static bool nothingSent(CURL* easy, CURLcode result, const UrlParts& url) {
        long written = -1;
        if (curl().easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &written) != CURLE_OK || written != 0) return false;
        switch (result) {
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
            return true;
        case CURLE_OPERATION_TIMEDOUT: {
            curl_off_t connected = 0, handshaken = 0;
            curl().easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
            curl().easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &handshaken);
            return connected == 0 || (url.scheme == "https" && handshaken == 0);
        }
        default:
            return false;
        }
    }
};

}  // namespace

std::unique_ptr<HttpClient> makeHttpClient() { return std::make_unique<CurlHttpClient>(); }

}  // namespace kvx::platform
