/*
 * Derives base addresses and a masked token by plain, case-sensitive text search, without parsing
 * the URL.
 */
#include "terminal/urls.h"

#include <vector>

#include "common/textfmt.h"

namespace kvx {

std::string cutBaseUrl(std::string_view endpoint) {
    // A match at position 0 would leave an empty base, so "/api/x" comes back whole.
    const std::size_t pos = endpoint.find("/api/");
    if (pos != std::string_view::npos && pos > 0) return std::string(endpoint.substr(0, pos));
    return std::string(endpoint);
}

std::string trimmedBaseUrl(std::string_view endpoint) {
    constexpr std::string_view kInvoices = "/api/invoices";
    if (endpoint.ends_with(kInvoices)) endpoint.remove_suffix(kInvoices.size());
    return std::string(endpoint);
}

std::string maskToken(std::string_view token) {
    // Byte offsets at which characters start, plus the end.
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < token.size();) {
        starts.push_back(i);
        const std::size_t len = decodeUtf8(token.substr(i)).length;
        // A length of 0 would repeat the same offset for ever, so it advances by one byte.
        i += len == 0 ? 1 : len;
    }
    const std::size_t chars = starts.size();
    if (chars <= 14) return "...";
    // For fifteen characters the tail starts at starts[11], which leaves one character hidden.
    return std::string(token.substr(0, starts[10])) + "..." +
           std::string(token.substr(starts[chars - 4]));
}

}  // namespace kvx
