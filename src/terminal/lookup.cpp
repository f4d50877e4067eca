// Fetching an earlier invoice, which a refund must name by number and signing time.
#include <fmt/format.h>

#include "agent/agent.h"
#include "terminal/urls.h"

namespace kvx {

Expected<InvoiceDetailsResponse> Agent::getInvoiceDetails(const std::string& invoiceNumber) {
    const auto cfg = config();
    // The number goes in as it is: the terminal's numbers need no escaping.
    platform::HttpRequest req;
    req.method = "GET";
    req.url = trimmedBaseUrl(cfg->Endpoint) + "/api/invoices/" + invoiceNumber;
    log().printf("Fetching invoice details for refund: {}", invoiceNumber);

    if (auto valid = platform::validateUrl(req.url); !valid) return valid.error().wrap("failed to create request: ");
    req.headers = {{"Authorization", "Bearer " + cfg->BearerToken}};
    if (!cfg->RequestID.empty()) req.headers.emplace_back("RequestId", cfg->RequestID);

    // Not bound to the run context: a refund being translated gets its answer or times out.
    auto sent = client().send(req, std::nullopt);
    if (!sent) return sent.error().wrap("failed to fetch invoice: ");
    const platform::HttpResponse& res = *sent;
    if (!res.readError.empty()) return Error("failed to read response: " + res.readError);
    if (res.status != 200) return Error(fmt::format("API returned HTTP {}: {}", res.status, res.body));

    auto details = decode<InvoiceDetailsResponse>(res.body);
    if (!details) return details.error().wrap("failed to parse response: ");
    log().printf("Successfully fetched invoice {}, sdcDateTime: {}", details->invoiceResponse.invoiceNumber,
                 details->invoiceResponse.sdcDateTime);
    return std::move(*details);
}

}  // namespace kvx
