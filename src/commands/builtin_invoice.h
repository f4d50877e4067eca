// The invoice that the connection test sends (built in: terminal/test_invoice.h), optionally
// overlaid by an operator's JSON file, and shown as an indented block before it goes out.
#pragma once

#include <string>
#include <string_view>

#include "terminal/records.h"

namespace kvx {

/// Decodes the text of a test invoice file onto `invoice`; true when the whole file was
/// applied. Text that is no JSON leaves the invoice as it is; a value of the wrong kind
/// keeps the built-in value of its key while the other keys apply (false). A file holding
/// only null loads nothing and gives false, so the built-in invoice goes out unchanged.
bool applyTestInvoiceFile(std::string_view text, InvoiceRequest& invoice);

/// The text with `prefix` put before every line but the first, so that a block printed
/// after the same prefix sits indented as a whole.
std::string indentContinuation(std::string_view text, std::string_view prefix);

}  // namespace kvx
