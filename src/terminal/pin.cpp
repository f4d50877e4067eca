// Unlocking the terminal's security element with the configured PIN, at most one
// refused attempt per local calendar day so that wrong PINs cannot lock the element out.
#include <fmt/format.h>

#include "terminal/client.h"
#include "common/reasons.h"
#include "common/textfmt.h"
#include "platform/clock.h"
#include "platform/eventlog.h"
#include "terminal/urls.h"

namespace kvx {

namespace {

/// The text with every occurrence of the PIN hidden: a terminal that echoes the body of
/// a refused request must not bring the PIN into the log or an error text.
std::string withoutPin(std::string text, const std::string& pin) {
    if (pin.empty()) return text;
    for (std::size_t pos = text.find(pin); pos != std::string::npos; pos = text.find(pin, pos + 4))
        text.replace(pos, pin.size(), "****");
    return text;
}

bool sameLocalDay(const platform::LocalTime& a, const platform::LocalTime& b) {
    return a.year == b.year && a.yearDay == b.yearDay;
}

}  // namespace

Expected<void> TerminalClient::unlockPIN() {
    const auto cfg = config();  // taken before the PIN lock, never inside it
    if (cfg->PINCode.empty()) return {};

    std::lock_guard lock(pinMutex_);
    const platform::TimePoint start = now();
    const platform::LocalTime startLocal = platform::toLocal(start);

    if (lastPINFailure_ != platform::TimePoint{}) {
        const platform::LocalTime failed = platform::toLocal(lastPINFailure_);
        if (sameLocalDay(failed, startLocal)) {
            log().print(reasonText<ReasonId::PinLockout>(timeOfDayText(failed)));
            return Error("PIN unlock failed earlier today, retry tomorrow");
        }
    }

    log().print("Unlocking security element with PIN...");

    platform::HttpRequest req = authorised("POST", cutBaseUrl(cfg->Endpoint) + "/api/pin", *cfg);
    if (auto valid = platform::validateUrl(req.url); !valid)
        return valid.error().wrap("failed to create PIN request: ");
    req.headers.emplace_back("Content-Type", "text/plain");
    req.body = cfg->PINCode;

    // No answer means no refusal: the bookkeeping stays as it is and the next call tries.
    auto sent = client().send(req, runToken());
    if (!sent) return sent.error().wrap("PIN request failed: ");
    const platform::HttpResponse& res = *sent;

    // An answer that broke off (or was too large to read) is no answer: no refusal either.
    if (res.status == 200 && !res.readError.empty())
        return Error("PIN request failed: the answer broke off: " + res.readError);
    if (res.status == 200) {
        log().print("Security element unlocked successfully");
        lastPINUnlock_ = start;
        lastPINFailure_ = platform::TimePoint{};
        return {};
    }

    lastPINFailure_ = start;
    if (auto err = decode<ErrorResponse>(res.body); err && !err->message.empty()) {
        const std::string message = clipped(withoutPin(err->message, cfg->PINCode));
        log().printf("PIN ERROR (HTTP {}, Code {}): {} - Will not retry until tomorrow", res.status, err->statusCode,
                     message);
        platform::reportEvent(platform::EventId::PinRefused,
                              {fmt::format("HTTP {}, Code {}: {}", res.status, err->statusCode, message)});
        return Error(fmt::format("PIN unlock failed (HTTP {}): {}", res.status, message));
    }
    const std::string body = clipped(withoutPin(res.body, cfg->PINCode));
    log().printf("PIN ERROR (HTTP {}): {} - Will not retry until tomorrow", res.status, body);
    platform::reportEvent(platform::EventId::PinRefused, {fmt::format("HTTP {}: {}", res.status, body)});
    return Error(fmt::format("PIN unlock failed (HTTP {}): {}", res.status, body));
}

}  // namespace kvx
