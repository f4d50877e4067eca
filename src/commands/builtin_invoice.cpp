#include "commands/builtin_invoice.h"

#include "json/read.h"

namespace kvx {

bool applyTestInvoiceFile(std::string_view text, InvoiceRequest& invoice) {
    // A bare null would decode as "nothing to change" and look like a loaded file; the
    // operator is better told nothing was loaded.
    if (auto doc = json::parse(text); doc && doc->is_null()) return false;
    return decodeInto(text, invoice).ok();
}

std::string indentContinuation(std::string_view text, std::string_view prefix) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out += c;
        if (c == '\n') out += prefix;
    }
    return out;
}

}  // namespace kvx
