// The invoice that the connection test sends: built in, optionally overlaid by an
// operator's JSON file, and shown as an indented block before it goes out.
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"
#include "terminal/records.h"

namespace kvx {

/// The built-in test invoice: one payment of 100 and one line "Test Article" (2 x 50,
/// label "Е"), buyer "TEST123456", the configured types, payment type and cashier.
InvoiceRequest builtinTestInvoice(const Config& cfg);

/// Decodes the text of a test invoice file onto `invoice`; true when the whole file was
/// applied. Text that is no JSON leaves the invoice as it is; a value of the wrong kind
/// keeps the built-in value of its key while the other keys apply (false). A file holding
/// only null loads nothing and gives false, so the built-in invoice goes out unchanged.
bool applyTestInvoiceFile(std::string_view text, InvoiceRequest& invoice);

/// The text with `prefix` put before every line but the first, so that a block printed
/// after the same prefix sits indented as a whole.
std::string indentContinuation(std::string_view text, std::string_view prefix);

}  // namespace kvx
