// Barcodes of sale records turned into the GTIN the terminal accepts.
#pragma once

#include <string>
#include <string_view>

namespace kvx {

/// Keeps the ASCII digits of `barcode` in order; more than 14 are cut to the first 14,
/// fewer than 8 are padded on the left with zeros to 8. Always 8 to 14 digits, so an item
/// without a barcode gets "00000000". No check digit is computed or verified.
std::string formatGTIN(std::string_view barcode);

}  // namespace kvx
