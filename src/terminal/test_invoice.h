// The invoice of the connection test. It is a record the terminal client sends like any
// other, and it lives here so that whatever must send or recognise it builds the same one.
#pragma once

#include "config/config.h"
#include "terminal/records.h"

namespace kvx {

/// The built-in test invoice: one payment of 100 and one line "Test Article" (2 x 50,
/// label "Е"), buyer "TEST123456", the configured types, payment type and cashier.
InvoiceRequest builtinTestInvoice(const Config& cfg);

}  // namespace kvx
