// Numbers as INP files write them, and the rounding of amounts to cents.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kvx {

/// Rounds an amount to cents: floor(amount × 100 + 0.5) / 100 in double precision, so
/// halves round up and 1.005 (100.49999… cents as a double) gives 1.00. The cents stay a
/// double rather than a 32-bit integer: amounts beyond ±21,474,836.47 are kept, not
/// wrapped. Non-finite input comes back unchanged (the JSON writer refuses it later).
double roundToCents(double amount);

/// Reads a decimal number: optional sign, digits with an optional "." (at least one
/// digit), optional exponent ("e" or "E", optional sign, digits). Anything else fails:
/// blanks, a decimal comma, thousands separators, hex, "inf", "nan". A value too large
/// for a double fails; one too small to represent reads as zero.
std::optional<double> parseDecimal(std::string_view text);

/// Reads a whole decimal number (optional sign, digits) within the signed 32-bit range;
/// nothing otherwise.
std::optional<std::int32_t> parseInt32(std::string_view text);

}  // namespace kvx
