/*
 * Holds the terminal client's common parts: the request with its bearer token, the stop token of
 * the current run, the operator's query and the locked reads of the PIN times.
 */
#include "terminal/client.h"

#include "terminal/urls.h"

namespace kvx {

TerminalClient::TerminalClient(TerminalClientDeps deps) : deps_(std::move(deps)) {
    // console() dereferences this pointer, so a missing sink is replaced here.
    if (!deps_.console) deps_.console = stdoutSink();
}

platform::HttpRequest TerminalClient::authorised(std::string method, std::string url, const Config& cfg) {
    platform::HttpRequest req;
    req.method = std::move(method);
    req.url = std::move(url);
    req.headers = {{"Authorization", "Bearer " + cfg.BearerToken}};
    return req;
}

std::optional<std::stop_token> TerminalClient::runToken() const {
    if (!deps_.runToken) return std::nullopt;
    return deps_.runToken();
}

Expected<platform::HttpResponse> TerminalClient::query(std::string_view path) {
    // Holding the pointer keeps endpoint and token from one configuration, even if a reload comes
    // in between.
    const auto cfg = config();
    const platform::HttpRequest req = authorised("GET", trimmedBaseUrl(cfg->Endpoint) + std::string(path), *cfg);
    // A bad URL ends here, before any request is sent.
    if (auto valid = platform::validateUrl(req.url); !valid) return valid.error();
    // Operator commands run outside the agent's run context: only the time limit ends them.
    return client().send(req, std::nullopt);
}

platform::TimePoint TerminalClient::lastPINFailure() const {
    std::lock_guard lk(pinMutex_);
    return lastPINFailure_;
}

platform::TimePoint TerminalClient::lastPINUnlock() const {
    std::lock_guard lk(pinMutex_);
    return lastPINUnlock_;
}

}  // namespace kvx
