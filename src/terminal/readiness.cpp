// The readiness check before a file is processed: is the terminal there, and is its
// security element unlocked? Unlocks it once with the PIN when the terminal asks for it.
#include <fmt/format.h>

#include "terminal/client.h"
#include "common/reasons.h"
#include "common/textfmt.h"
#include "json/read.h"
#include "platform/eventlog.h"
#include "terminal/pin_demand.h"
#include "terminal/urls.h"

namespace kvx {

namespace {

/// The terminal ID of a status answer: the business unit code, else the serial number.
std::string terminalId(const POSStatusResponse& s) {
    return s.businessUnitCode.empty() ? s.posSerialNumber : s.businessUnitCode;
}

/// The terminal's own status from a status answer that reads as one. The security element's
/// UID and the terminal's time are taken only when they are texts: a terminal that sends
/// something else for them is still ready, it only tells less about itself.
TerminalStatus statusOf(const POSStatusResponse& s, const std::string& body) {
    TerminalStatus out;
    out.id = terminalId(s);
    out.at = std::chrono::steady_clock::now();
    if (auto doc = json::parse(body); doc && doc->is_object()) {
        if (const json::Value* uid = json::member(*doc, "uid"); uid && uid->is_string())
            out.uid = uid->get<std::string>();
        if (const json::Value* t = json::member(*doc, "sdcDateTime"); t && t->is_string())
            out.time = t->get<std::string>();
        if (const json::Value* n = json::member(*doc, "lastInvoiceNumber"); n && n->is_string())
            out.lastNumber = n->get<std::string>();
    }
    return out;
}

}  // namespace

void TerminalClient::noteNoAnswer(const std::string& why) {
    const auto note = reach_.noAnswer(now());
    if (note.change != TerminalReachability::Change::Unreachable) return;
    log().print(reasonText<ReasonId::TerminalSilent>(note.silent.count()));
    platform::reportEvent(platform::EventId::TerminalUnreachable,
                          {std::to_string(note.silent.count()), clipped(why)});
}

void TerminalClient::noteAnswered() {
    if (auto note = reach_.answered(now()); note.change == TerminalReachability::Change::Back) {
        log().print(reasonText<ReasonId::TerminalAnswersAgain>(note.silent.count()));
        platform::reportEvent(platform::EventId::TerminalBack, {std::to_string(note.silent.count())});
    }
}

Expected<std::string> TerminalClient::checkPOSStatus() {
    auto status = checkTerminal();
    if (!status) return status.error();
    return std::move(status->id);
}

Expected<TerminalStatus> TerminalClient::readTerminalStatus() {
    const auto cfg = config();
    const platform::HttpRequest req = authorised("GET", cutBaseUrl(cfg->Endpoint) + "/api/status", *cfg);
    if (auto valid = platform::validateUrl(req.url); !valid)
        return valid.error().wrap("failed to create status request: ");
    auto res = client().send(req, runToken());
    if (!res) return res.error().wrap("status request failed: ");
    if (res->status == 200)
        if (auto status = decode<POSStatusResponse>(res->body)) return statusOf(*status, res->body);
    return Error(fmt::format("POS terminal not ready (HTTP {}): {}", res->status, clipped(res->body)));
}

Expected<TerminalStatus> TerminalClient::checkTerminal() {
    const auto cfg = config();
    if (cfg->DryRun) {
        TerminalStatus dry;
        dry.id = "DRYRUN";
        dry.at = std::chrono::steady_clock::now();
        return dry;
    }

    const platform::HttpRequest req = authorised("GET", cutBaseUrl(cfg->Endpoint) + "/api/status", *cfg);
    if (auto valid = platform::validateUrl(req.url); !valid)
        return valid.error().wrap("failed to create status request: ");

    auto first = client().send(req, runToken());
    if (!first) {
        Error failed = first.error().wrap("status request failed: ");
        if (failed.kind() != ErrorKind::Cancelled) noteNoAnswer(failed.text());
        return failed;
    }
    noteAnswered();
    if (first->status == 200) {
        if (auto status = decode<POSStatusResponse>(first->body)) {
            TerminalStatus ready = statusOf(*status, first->body);
            log().printf("POS terminal ready: {} ({})", ready.id, status->name);
            return ready;
        }
    }
    if (!answerDemandsPin(first->body))
        return Error(fmt::format("POS terminal not ready (HTTP {}): {}", first->status, clipped(first->body)));

    log().print("POS terminal requires PIN unlock");
    if (auto unlocked = unlockPIN(); !unlocked) return unlocked.error().wrap(reasonPrefix(ReasonId::PinUnlockFailed));

    auto second = client().send(req, runToken());
    if (!second) return second.error().wrap("status retry failed: ");
    if (second->status == 200) {
        if (auto status = decode<POSStatusResponse>(second->body)) {
            TerminalStatus ready = statusOf(*status, second->body);
            log().printf("POS terminal ready after PIN unlock: {}", ready.id);
            return ready;
        }
    }
    return Error(fmt::format("status check failed after PIN unlock (HTTP {})", second->status));
}

}  // namespace kvx
