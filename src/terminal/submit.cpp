// Invoice submission: the one operation that fiscalises an invoice, and its dry-run form.
#include <fmt/format.h>

#include "terminal/client.h"
#include "common/textfmt.h"
#include "platform/clock.h"
#include "terminal/urls.h"

namespace kvx {

namespace {

/// The text between single quotes of a shell word: each ' becomes '\'' so that the
/// word cannot end early, whatever the text holds.
std::string shellQuoted(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out;
}

/// The made-up answer of a dry run; the tax lines stay unset.
InvoiceResponse dryRunResponse(const platform::LocalTime& now) {
    InvoiceResponse r;
    r.invoiceNumber = "DRYRUN-" + compactDateTimeText(now);
    r.invoiceCounter = "999/999ПП";
    r.totalAmount = 0;
    r.messages = "DRY RUN - No actual API call made";
    r.mrc = "00-0000-DRYRUN";
    r.journal = "=== DRY RUN MODE ===\nNo actual receipt generated\n";
    return r;
}

/// An error answer: its text shown cut to size, kept whole for the retry and PIN decisions.
Error answerError(int status, const std::string& detail) {
    std::string shown = fmt::format("API error (HTTP {}): {}", status, clipped(detail));
    if (detail.size() <= kShownTextLimit) return Error(std::move(shown));
    return Error(std::move(shown), fmt::format("API error (HTTP {}): {}", status, detail), ErrorKind::Other);
}

}  // namespace

std::string TerminalClient::generateCurlCommand(const Config& cfg, std::string_view body) const {
    // Every inserted value is quoted, not only the body: the command is meant to be
    // pasted into a shell, and a quote in the endpoint must not end its word there.
    std::string cmd = "curl -X POST \\\n";
    cmd += fmt::format("  '{}' \\\n", shellQuoted(cfg.Endpoint));
    cmd += fmt::format("  -H 'Authorization: Bearer {}' \\\n", shellQuoted(maskToken(cfg.BearerToken)));
    cmd += "  -H 'Content-Type: application/json' \\\n";
    if (!cfg.RequestID.empty()) cmd += fmt::format("  -H 'RequestId: {}' \\\n", shellQuoted(cfg.RequestID));
    cmd += "  -d '" + shellQuoted(body) + "'";
    return cmd;
}

Expected<InvoiceResponse> TerminalClient::sendToAPI(const InvoiceRequest& request, const SubmitHooks* hooks) {
    const auto cfg = config();

    Expected<std::string> body = cfg->SaveReceiptImage
                                     ? toJsonText(InvoiceRequestWithOptions{request.invoiceRequest, true,
                                                                            cfg->ReceiptImageFormat, "Slip"})
                                     : toJsonText(request);
    if (!body) return body.error().wrap("failed to marshal invoice: ");

    if (cfg->DryRun) {
        const std::string cmd = generateCurlCommand(*cfg, *body);
        log().printf("DRY RUN - Would execute:\n{}", cmd);
        console().write(fmt::format("\n=== DRY RUN MODE ===\n{}\n===================\n\n", cmd));
        return dryRunResponse(platform::toLocal(now()));
    }

    if (cfg->LogLevel == "DEBUG") log().printf("Sending request: {}", *body);

    if (auto valid = platform::validateUrl(cfg->Endpoint); !valid)
        return valid.error().wrap("failed to create request: ");
    platform::HttpRequest req = authorised("POST", cfg->Endpoint, *cfg);
    req.headers.emplace_back("Content-Type", "application/json");
    if (!cfg->RequestID.empty()) req.headers.emplace_back("RequestId", cfg->RequestID);
    req.body = std::move(*body);

    // A submission that has not left yet is not started once the agent stops. One that has
    // left is never aborted by the stop: the terminal may sign it whatever the agent does,
    // so its answer is awaited (within the time limit and the stop's bound) and filed.
    if (auto run = runToken(); run && run->stop_requested())
        return Error("request failed: not sent, the agent is stopping (context canceled)", ErrorKind::Cancelled);
    if (hooks && hooks->beforeSend)
        if (auto ready = hooks->beforeSend(req.body); !ready) return ready.error().wrap("request not sent: ");
    auto sent = client().send(req, std::nullopt);
    if (!sent) {
        // Only a request that never left is known not to be signed; any other failure (a
        // time-out, a dropped connection) may have come after the terminal signed it.
        const Error& e = sent.error();
        if (e.kind() == ErrorKind::NotSent || e.kind() == ErrorKind::Cancelled || e.kind() == ErrorKind::Transient)
            return e.wrap("request failed: ");
        return Error("request failed: " + e.text(), ErrorKind::Uncertain);
    }
    // A body that broke off is used as far as it arrived.
    const platform::HttpResponse& res = *sent;

    if (res.status >= 200 && res.status <= 299) {
        // An answer that broke off (or was too large to read) is judged by that, not by
        // what its first part happens to parse as.
        Expected<InvoiceResponse> answer = res.readError.empty()
                                               ? decode<InvoiceResponse>(res.body)
                                               : Expected<InvoiceResponse>(Error("the answer broke off: " + res.readError));
        // A body of null or {} reads as an empty record; without an invoice number it proves
        // no fiscalisation, and archiving it would file a failure as a fiscalised receipt.
        if (answer && answer->invoiceNumber.empty())
            answer = Error("the answer carries no invoice number");
        if (!answer) {
            // The terminal may have signed the invoice all the same; the body shows what came.
            log().printf("ERROR: Failed to parse success response: {}", answer.error().text());
            log().printf("Response body: {}", clipped(res.body));
            return Error("failed to parse response: " + answer.error().text(), ErrorKind::Uncertain);
        }
        log().printf("Invoice created successfully: {}", answer->invoiceNumber);
        if (hooks && hooks->onAnswer) hooks->onAnswer(res.body, *answer);
        return std::move(*answer);
    }

    if (auto err = decode<ErrorResponse>(res.body); err && !err->message.empty()) {
        log().printf("API ERROR (HTTP {}, Code {}): {}", res.status, err->statusCode, clipped(err->message));
        console().write(fmt::format("\n❌ API ERROR (HTTP {}): {}\n", res.status, clipped(err->message)));
        const bool hasEntries = err->modelState && !err->modelState->empty();
        if (hasEntries) {
            for (const ModelStateEntry& e : *err->modelState) {
                const std::string errors = formatList(e.errors.value_or(std::vector<std::string>{}));
                log().printf("  Property '{}': {}", clipped(e.property), clipped(errors));
                console().write(fmt::format("   - Property '{}': {}\n", clipped(e.property), clipped(errors)));
            }
            return answerError(res.status, err->message + " - " + modelStateText(err->modelState));
        }
        return answerError(res.status, err->message);
    }

    if (auto answer = decode<InvoiceResponse>(res.body); answer && !answer->messages.empty()) {
        log().printf("API ERROR (HTTP {}): {}", res.status, clipped(answer->messages));
        return answerError(res.status, answer->messages);
    }

    log().printf("API ERROR (HTTP {}): Could not parse error response", res.status);
    log().printf("Response body: {}", clipped(res.body));
    return answerError(res.status, res.body);
}

}  // namespace kvx
