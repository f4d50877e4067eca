// WinHTTP client. One asynchronous session serves every request; each request (and each
// redirect it follows) gets its own connect and request handles and waits for WinHTTP's
// callbacks on an event, looking at its stop token and its deadline meanwhile. Only the requesting
// thread touches its handles: when the limit runs out or the token is stopped, that thread closes
// the request handle itself and leaves. What the callbacks share with it is reference
// counted, so WinHTTP may finish with a closed handle whenever it likes.
//
// Redirects are followed here rather than by WinHTTP, so that a redirect without a
// Location header is an answer, the count is exact on every WinHTTP, and the rule of which
// ones are followed is the same on both transports (http-internal.h).
#include "platform/http.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include "platform/http-internal.h"
#include "platform/win32-internal.h"

#include <winhttp.h>

namespace kvx::platform {

namespace {

using namespace detail;
using win32::Handle;
using win32::widen;
using Clock = std::chrono::steady_clock;

// A connection that cannot be set up within this time fails even without an overall
// limit, as a dialer with a fixed timeout would.
constexpr int kConnectTimeoutMs = 30000;
// How often a waiting request looks at its stop token. The token is polled rather than
// hooked with a std::stop_callback: with this toolchain's libstdc++ (mingw, GCC 12) a
// stop_callback destroyed while another thread is still running it can wait forever (its
// semaphore misses the wake-up), and the request would end right after that callback.
constexpr long long kStopPollMs = 50;

std::string winhttpText(DWORD code) {
    static HMODULE module = ::GetModuleHandleW(L"winhttp.dll");
    if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST && module) return win32::errorText(code, module);
    return win32::errorText(code);
}

// What WinHTTP's callbacks report for one request handle. Owned jointly by the requesting
// thread and WinHTTP, whose share ends with the handle's HANDLE_CLOSING report.
struct Exchange {
    Handle done{::CreateEventW(nullptr, FALSE, FALSE, nullptr)};  // an asynchronous step ended
    std::atomic<DWORD> error{ERROR_SUCCESS};  // of the step that ended
    std::atomic<DWORD> bytes{0};              // available or read, by the step that ended
    std::atomic<DWORD> secureFlags{0};
    std::atomic<bool> connected{false};
    std::atomic<bool> sending{false};  // WinHTTP began to write the request (on any connection)
    std::atomic<int> refs{1};

    void release() {
        if (--refs == 0) delete this;
    }
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, void* info, DWORD length) {
    auto* x = reinterpret_cast<Exchange*>(context);
    if (!x) return;  // the connect handle, or a request before its context was set
    switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        x->error = ERROR_SUCCESS;
        ::SetEvent(x->done.get());
        break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        x->bytes = info ? *static_cast<DWORD*>(info) : 0;
        x->error = ERROR_SUCCESS;
        ::SetEvent(x->done.get());
        break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        x->bytes = length;
        x->error = ERROR_SUCCESS;
        ::SetEvent(x->done.get());
        break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        x->error = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
        ::SetEvent(x->done.get());
        break;
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
        if (info && length >= sizeof(DWORD)) x->secureFlags = *static_cast<DWORD*>(info);
        break;
    case WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER: x->connected = true; break;
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST: x->sending = true; break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: x->release(); break;
    default: break;
    }
}

std::string tlsCause(DWORD flags, DWORD code) {
    const std::string prefix = "tls: failed to verify certificate: x509: ";
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) return prefix + "certificate signed by unknown authority";
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID)
        return prefix + "certificate is not valid for the requested host name";
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID)
        return prefix + "certificate has expired or is not yet valid";
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) return prefix + "certificate has been revoked";
    return "tls: " + winhttpText(code);
}

// Why an outcome ended early, or that it did not.
enum class Step { Done, Cancelled, TimedOut };

// One request on its own handles: send, answer headers, body.
class Hop {
public:
    Hop(HINTERNET session, const std::optional<std::stop_token>& cancel, std::optional<Clock::time_point> deadline)
        : session_(session), cancel_(cancel), deadline_(deadline), x_(new Exchange) {}

    ~Hop() {
        close();
        if (connect_) ::WinHttpCloseHandle(connect_);
        x_->release();
    }

    Hop(const Hop&) = delete;
    Hop& operator=(const Hop&) = delete;

    const Exchange& exchange() const { return *x_; }

    // Opens the handles; the error code is WinHTTP's.
    DWORD open(const UrlParts& url, const std::string& method) {
        if (!x_->done.valid()) return ::GetLastError();
        const std::string hp = hostPort(url);
        const size_t colon = hp.rfind(':');
        const auto port = static_cast<INTERNET_PORT>(std::stoi(hp.substr(colon + 1)));
        connect_ = ::WinHttpConnect(session_, widen(hp.substr(0, colon)).c_str(), port, 0);
        if (!connect_) return ::GetLastError();
        std::string target = url.path.empty() ? "/" : url.path;
        if (!url.query.empty()) target += "?" + url.query;
        handle_ = ::WinHttpOpenRequest(connect_, widen(method).c_str(), widen(target).c_str(), nullptr,
                                       WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                       url.scheme == "https" ? WINHTTP_FLAG_SECURE : 0);
        if (!handle_) return ::GetLastError();
        ++x_->refs;  // WinHTTP's share, given back with HANDLE_CLOSING
        DWORD_PTR context = reinterpret_cast<DWORD_PTR>(x_);
        if (!::WinHttpSetOption(handle_, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
            DWORD err = ::GetLastError();
            --x_->refs;
            return err;
        }
        DWORD disable = WINHTTP_DISABLE_REDIRECTS;
        ::WinHttpSetOption(handle_, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);
        // The overall limit is kept here; WinHTTP's own limits per step would cut a slow
        // answer off after 30 seconds whatever the configuration says.
        ::WinHttpSetTimeouts(handle_, 0, kConnectTimeoutMs, 0, 0);
        return ERROR_SUCCESS;
    }

    // Sends the request and waits for the answer's headers. Done with error() set on failure.
    Step exchangeHeaders(const std::wstring& headers, const std::string& body) {
        void* data = body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data());
        const auto size = static_cast<DWORD>(body.size());
        if (!::WinHttpSendRequest(handle_, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                                  static_cast<DWORD>(headers.size()), data, size, size,
                                  reinterpret_cast<DWORD_PTR>(x_)))
            return failNow();
        if (Step s = await(); s != Step::Done || x_->error != ERROR_SUCCESS) return s;
        if (!::WinHttpReceiveResponse(handle_, nullptr)) return failNow();
        return await();
    }

    int status() const {
        DWORD status = 0, len = sizeof status;
        ::WinHttpQueryHeaders(handle_, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                              WINHTTP_HEADER_NAME_BY_INDEX, &status, &len, WINHTTP_NO_HEADER_INDEX);
        return static_cast<int>(status);
    }

    // A header of the answer, or nothing when it has none.
    std::optional<std::string> header(DWORD which) const {
        DWORD bytes = 0;
        ::WinHttpQueryHeaders(handle_, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &bytes,
                              WINHTTP_NO_HEADER_INDEX);
        if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || bytes == 0) return std::nullopt;
        std::wstring value(bytes / sizeof(wchar_t), L'\0');
        if (!::WinHttpQueryHeaders(handle_, which, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &bytes,
                                   WINHTTP_NO_HEADER_INDEX))
            return std::nullopt;
        value.resize(bytes / sizeof(wchar_t));
        return win32::narrow(value);
    }

    // Reads the body into `body`, at most kMaxAnswerBytes of it: Done, or why it stopped.
    // Done with error() set on failure, or with `tooLarge` set when more was there.
    Step readBody(std::string& body, bool& tooLarge) {
        std::string chunk(64 * 1024, '\0');
        for (;;) {
            // Asking what is there first keeps every wait ours: a read of more than has
            // arrived may block inside WinHTTP.
            if (!::WinHttpQueryDataAvailable(handle_, nullptr)) return failNow();
            if (Step s = await(); s != Step::Done || x_->error != ERROR_SUCCESS) return s;
            DWORD available = x_->bytes;
            if (available == 0) return Step::Done;
            while (available > 0) {
                if (body.size() >= kMaxAnswerBytes) {
                    tooLarge = true;
                    return Step::Done;
                }
                const DWORD want = static_cast<DWORD>(
                    std::min<size_t>({available, chunk.size(), kMaxAnswerBytes - body.size()}));
                if (!::WinHttpReadData(handle_, chunk.data(), want, nullptr)) return failNow();
                if (Step s = await(); s != Step::Done || x_->error != ERROR_SUCCESS) return s;
                const DWORD got = x_->bytes;
                if (got == 0) return Step::Done;
                appendAnswer(body, std::string_view(chunk.data(), got));
                available -= std::min(available, got);
            }
        }
    }

    DWORD error() const { return x_->error; }

    // Closes the request handle; an operation still under way inside WinHTTP is abandoned.
    void close() {
        if (!handle_) return;
        ::WinHttpCloseHandle(handle_);
        handle_ = nullptr;
    }

private:
    Step failNow() {
        x_->error = ::GetLastError();
        return Step::Done;
    }

    Step await() {
        for (;;) {
            if (cancel_ && cancel_->stop_requested()) return Step::Cancelled;
            long long wait = cancel_ ? kStopPollMs : 0x7fffffff;
            if (deadline_) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
                if (left <= 0) return Step::TimedOut;
                wait = std::min(wait, left);
            }
            DWORD r = ::WaitForSingleObject(x_->done.get(), static_cast<DWORD>(wait));
            if (r == WAIT_OBJECT_0) return Step::Done;
            if (r != WAIT_TIMEOUT) return Step::Cancelled;  // the wait itself failed: give up
        }
    }

    HINTERNET session_;
    const std::optional<std::stop_token>& cancel_;
    std::optional<Clock::time_point> deadline_;
    Exchange* x_;
    HINTERNET connect_ = nullptr;
    HINTERNET handle_ = nullptr;
};

class WinHttpClient final : public HttpClient {
public:
    WinHttpClient(HINTERNET session, std::string sessionError)
        : session_(session), sessionError_(std::move(sessionError)) {}
    ~WinHttpClient() override {
        if (session_) ::WinHttpCloseHandle(session_);
    }

    Expected<HttpResponse> send(const HttpRequest& request, std::optional<std::stop_token> cancel) override {
        // The limit in force when the request starts stays with it to the end.
        const auto limit = timeout();
        std::optional<Clock::time_point> deadline;
        if (limit.count() > 0) deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
        const std::string prefix = failurePrefix(request.method, request.url);
        auto fail = [&](std::string_view cause, ErrorKind kind = ErrorKind::Other) {
            return Error(prefix + ": " + std::string(cause), kind);
        };

        auto parts = parseUrl(request.url);
        if (!parts) return Error(parts.error().text(), ErrorKind::NotSent);
        if (auto sendable = checkSendable(*parts); !sendable) return fail(sendable.error().text(), ErrorKind::NotSent);
        // WinHTTP would split a value with a line break into headers of its own.
        if (auto valid = checkHeaders(request.headers); !valid) return fail(valid.error().text(), ErrorKind::NotSent);
        if (cancel && cancel->stop_requested()) return fail(kCanceled, ErrorKind::Cancelled);
        if (!session_) return fail(sessionError_, ErrorKind::NotSent);

        UrlParts url = std::move(*parts);
        std::string method = request.method;
        const std::string noBody;
        const std::string* body = &request.body;
        const std::wstring headers = headerBlock(request.headers);
        for (int followed = 0;; ++followed) {
            // Once a redirect was followed, an earlier hop has sent the request.
            const ErrorKind unsent = followed == 0 ? ErrorKind::NotSent : ErrorKind::Other;
            Hop hop(session_, cancel, deadline);
            if (DWORD err = hop.open(url, method)) return fail(causeBeforeHeaders(err, hop, url, deadline), unsent);
            Step s = hop.exchangeHeaders(headers, *body);
            if (s == Step::Cancelled) return fail(kCanceled, ErrorKind::Cancelled);
            // The request may be under way inside WinHTTP still: it may have been sent.
            if (s == Step::TimedOut) return fail(kTimeoutAwaitingHeaders);
            if (hop.error() != ERROR_SUCCESS) {
                if (cancel && cancel->stop_requested()) return fail(kCanceled, ErrorKind::Cancelled);
                return fail(causeBeforeHeaders(hop.error(), hop, url, deadline),
                            failedBeforeSending(hop.error(), hop) ? unsent : ErrorKind::Other);
            }

            const int status = hop.status();
            NextHop next = nextHop(request, url, method, followed, status, hop.header(WINHTTP_QUERY_LOCATION));
            if (next.action == NextHop::Action::Fail) return fail(next.cause);
            if (next.action == NextHop::Action::Follow) {
                url = std::move(next.url);
                method = std::move(next.method);
                if (next.dropBody) body = &noBody;
                continue;
            }

            HttpResponse response;
            response.status = status;
            long long announced = -1;
            if (auto length = hop.header(WINHTTP_QUERY_CONTENT_LENGTH)) announced = std::atoll(length->c_str());
            bool tooLarge = false;
            s = hop.readBody(response.body, tooLarge);
            if (tooLarge) response.readError = kAnswerTooLarge;
            else if (s == Step::Cancelled) response.readError = kCanceled;
            else if (s == Step::TimedOut) response.readError = kTimeoutReadingBody;
            else if (hop.error() != ERROR_SUCCESS) response.readError = causeWhileReading(hop.error(), cancel, deadline);
            // A connection closed before the announced length may end the read quietly.
            else if (announced >= 0 && static_cast<long long>(response.body.size()) < announced)
                response.readError = "unexpected EOF";
            return response;
        }
    }

private:
    // "Name: value\r\n" for every header, in the caller's order.
    static std::wstring headerBlock(const std::vector<std::pair<std::string, std::string>>& headers) {
        std::string block;
        for (const auto& [name, value] : headers) block += name + ": " + value + "\r\n";
        return widen(block);
    }

    static std::string causeBeforeHeaders(DWORD code, const Hop& hop, const UrlParts& url,
                                          std::optional<Clock::time_point> deadline) {
        const bool late = deadline && Clock::now() >= *deadline;
        switch (code) {
        case ERROR_WINHTTP_CANNOT_CONNECT:
            return fmt::format("dial tcp {}: connect: connection refused", hostPort(url));
        case ERROR_WINHTTP_NAME_NOT_RESOLVED: {
            const std::string hp = hostPort(url);
            return fmt::format("dial tcp: lookup {}: no such host", hp.substr(0, hp.rfind(':')));
        }
        case ERROR_WINHTTP_TIMEOUT:
            if (late || hop.exchange().connected) return std::string(kTimeoutAwaitingHeaders);
            return fmt::format("dial tcp {}: i/o timeout", hostPort(url));
        case ERROR_WINHTTP_CONNECTION_ERROR: return "EOF";
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
            return "net/http: HTTP/1.x transport connection broken: malformed HTTP response";
        case ERROR_WINHTTP_SECURE_FAILURE: return tlsCause(hop.exchange().secureFlags, code);
        default: return late ? std::string(kTimeoutAwaitingHeaders) : winhttpText(code);
        }
    }

    // Whether a request that ended with this error never began to be written: the failures
    // of setting up the connection, unless WinHTTP had begun to send (as on a kept-alive
    // connection that turned out closed before it connected anew).
    static bool failedBeforeSending(DWORD code, const Hop& hop) {
        const Exchange& x = hop.exchange();
        if (x.sending) return false;
        switch (code) {
        case ERROR_WINHTTP_CANNOT_CONNECT:
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        case ERROR_WINHTTP_SECURE_FAILURE: return true;
        case ERROR_WINHTTP_TIMEOUT: return !x.connected;
        default: return false;
        }
    }

    static std::string causeWhileReading(DWORD code, const std::optional<std::stop_token>& cancel,
                                         std::optional<Clock::time_point> deadline) {
        if (cancel && cancel->stop_requested()) return std::string(kCanceled);
        if (code == ERROR_WINHTTP_TIMEOUT || (deadline && Clock::now() >= *deadline))
            return std::string(kTimeoutReadingBody);
        if (code == ERROR_WINHTTP_CONNECTION_ERROR) return "unexpected EOF";
        return winhttpText(code);
    }

    HINTERNET session_;
    std::string sessionError_;
};

}  // namespace

std::unique_ptr<HttpClient> makeHttpClient() {
    // No user agent: the agent sends only the headers it names, plus what HTTP needs.
    HINTERNET session = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                      WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    std::string error;
    if (!session) {
        error = "WinHttpOpen: " + winhttpText(::GetLastError());
    } else {
        const DWORD flags = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES |
                            WINHTTP_CALLBACK_FLAG_SECURE_FAILURE | WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER |
                            WINHTTP_CALLBACK_FLAG_SEND_REQUEST;
        if (::WinHttpSetStatusCallback(session, onStatus, flags, 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
            error = "WinHttpSetStatusCallback: " + winhttpText(::GetLastError());
            ::WinHttpCloseHandle(session);
            session = nullptr;
        }
    }
    // A client without a session fails each request with the reason, as a client whose
    // transport cannot start would.
    return std::make_unique<WinHttpClient>(session, std::move(error));
}

}  // namespace kvx::platform
