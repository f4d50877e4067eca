/*
 * Collects a barcode's digits in one pass, then pads a short result.
 */
#include "inp/gtin.h"

#include "common/ascii.h"

namespace kvx {

std::string formatGTIN(std::string_view barcode) {
    constexpr size_t kMin = 8, kMax = 14;
    std::string digits;
    for (char c : barcode) {
        if (ascii::isDigit(c)) {
            digits += c;
            if (digits.size() == kMax) break;  // the rest would be cut anyway
        }
    }
    // The test keeps the unsigned subtraction from wrapping; "123" gets 8 - 3 = 5 zeros.
    if (digits.size() < kMin) digits.insert(0, kMin - digits.size(), '0');
    return digits;
}

}  // namespace kvx
