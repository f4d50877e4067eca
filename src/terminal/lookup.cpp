// Invoices of the terminal's journal by number: an earlier invoice, which a refund must name
// by number and signing time, and the journal check of a submission whose outcome is unknown.
#include <fmt/format.h>

#include "terminal/client.h"
#include "common/textfmt.h"
#include "json/read.h"
#include "json/write.h"
#include "terminal/urls.h"

namespace kvx {

namespace {

// An answer that can be read: whole, and HTTP 200.
Expected<void> answeredOk(const platform::HttpResponse& res) {
    if (!res.readError.empty()) return Error("failed to read response: " + res.readError);
    if (res.status != 200) return Error(fmt::format("API returned HTTP {}: {}", res.status, clipped(res.body)));
    return {};
}

}  // namespace

Expected<platform::HttpResponse> TerminalClient::fetchInvoice(const Config& cfg, const std::string& invoiceNumber,
                                                              std::optional<std::stop_token> stop) {
    // The number goes in as it is: the terminal's numbers need no escaping.
    platform::HttpRequest req = authorised("GET", trimmedBaseUrl(cfg.Endpoint) + "/api/invoices/" + invoiceNumber, cfg);
    if (auto valid = platform::validateUrl(req.url); !valid) return valid.error().wrap("failed to create request: ");
    if (!cfg.RequestID.empty()) req.headers.emplace_back("RequestId", cfg.RequestID);
    auto sent = client().send(req, std::move(stop));
    if (!sent) return sent.error().wrap("failed to fetch invoice: ");
    return sent;
}

Expected<InvoiceDetailsResponse> TerminalClient::getInvoiceDetails(const std::string& invoiceNumber) {
    const auto cfg = config();
    log().printf("Fetching invoice details for refund: {}", invoiceNumber);
    // Not bound to the run context: a refund being translated gets its answer or times out.
    auto res = fetchInvoice(*cfg, invoiceNumber, std::nullopt);
    if (!res) return res.error();
    if (auto ok = answeredOk(*res); !ok) return ok.error();

    auto details = decode<InvoiceDetailsResponse>(res->body);
    if (!details) return details.error().wrap("failed to parse response: ");
    log().printf("Successfully fetched invoice {}, sdcDateTime: {}", details->invoiceResponse.invoiceNumber,
                 details->invoiceResponse.sdcDateTime);
    return std::move(*details);
}

Expected<std::optional<JournalInvoice>> TerminalClient::lookupJournalInvoice(const std::string& invoiceNumber) {
    const auto cfg = config();
    // A stop ends the search: the file keeps its record for the next start.
    auto res = fetchInvoice(*cfg, invoiceNumber, runToken());
    if (!res) return res.error();
    if (res->status == 404) return std::optional<JournalInvoice>();  // the journal ends before it
    if (auto ok = answeredOk(*res); !ok) return ok.error();

    auto doc = json::parse(res->body);
    if (!doc || !doc->is_object()) return Error("failed to parse response: not a JSON object");
    const json::Value* request = json::member(*doc, "invoiceRequest");
    const json::Value* response = json::member(*doc, "invoiceResponse");
    if (!request || !request->is_object() || !response || !response->is_object())
        return Error("failed to parse response: no invoiceRequest and invoiceResponse objects");
    JournalInvoice out;
    out.request = *request;
    auto answerText = json::write(*response);
    if (!answerText) return answerText.error().wrap("failed to parse response: ");
    auto answer = decode<InvoiceResponse>(*answerText);
    if (!answer) return answer.error().wrap("failed to parse response: ");
    if (answer->invoiceNumber != invoiceNumber)
        return Error(fmt::format("the journal answered invoice {} for {}", answer->invoiceNumber, invoiceNumber));
    out.answerText = std::move(*answerText);
    out.response = std::move(*answer);
    return std::optional<JournalInvoice>(std::move(out));
}

}  // namespace kvx
