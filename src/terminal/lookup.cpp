// Fetching an earlier invoice, which a refund must name by number and signing time.
#include <fmt/format.h>

#include "terminal/client.h"
#include "common/textfmt.h"
#include "json/read.h"
#include "json/write.h"
#include "terminal/urls.h"

namespace kvx {

Expected<InvoiceDetailsResponse> TerminalClient::getInvoiceDetails(const std::string& invoiceNumber) {
    const auto cfg = config();
    // The number goes in as it is: the terminal's numbers need no escaping.
    platform::HttpRequest req = authorised("GET", trimmedBaseUrl(cfg->Endpoint) + "/api/invoices/" + invoiceNumber, *cfg);
    log().printf("Fetching invoice details for refund: {}", invoiceNumber);

    if (auto valid = platform::validateUrl(req.url); !valid) return valid.error().wrap("failed to create request: ");
    if (!cfg->RequestID.empty()) req.headers.emplace_back("RequestId", cfg->RequestID);

    // Not bound to the run context: a refund being translated gets its answer or times out.
    auto sent = client().send(req, std::nullopt);
    if (!sent) return sent.error().wrap("failed to fetch invoice: ");
    const platform::HttpResponse& res = *sent;
    if (!res.readError.empty()) return Error("failed to read response: " + res.readError);
    if (res.status != 200) return Error(fmt::format("API returned HTTP {}: {}", res.status, clipped(res.body)));

    auto details = decode<InvoiceDetailsResponse>(res.body);
    if (!details) return details.error().wrap("failed to parse response: ");
    log().printf("Successfully fetched invoice {}, sdcDateTime: {}", details->invoiceResponse.invoiceNumber,
                 details->invoiceResponse.sdcDateTime);
    return std::move(*details);
}

Expected<std::optional<JournalInvoice>> TerminalClient::lookupJournalInvoice(const std::string& invoiceNumber) {
    const auto cfg = config();
    platform::HttpRequest req = authorised("GET", trimmedBaseUrl(cfg->Endpoint) + "/api/invoices/" + invoiceNumber, *cfg);
    if (auto valid = platform::validateUrl(req.url); !valid) return valid.error().wrap("failed to create request: ");
    if (!cfg->RequestID.empty()) req.headers.emplace_back("RequestId", cfg->RequestID);

    // A stop ends the search: the file keeps its record for the next start.
    auto sent = client().send(req, runToken());
    if (!sent) return sent.error().wrap("failed to fetch invoice: ");
    const platform::HttpResponse& res = *sent;
    if (res.status == 404) return std::optional<JournalInvoice>();  // the journal ends before it
    if (!res.readError.empty()) return Error("failed to read response: " + res.readError);
    if (res.status != 200) return Error(fmt::format("API returned HTTP {}: {}", res.status, clipped(res.body)));

    auto doc = json::parse(res.body);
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
