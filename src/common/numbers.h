// Numbers as the agent's text inputs write them (INP amounts and references, settings):
// plain decimal digits in the C locale's form, never a word such as "inf", never a
// thousands separator or a decimal comma.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kvx {

/// Reads a decimal number: optional sign, digits with an optional "." (at least one
/// digit), optional exponent ("e" or "E", optional sign, digits). Anything else fails:
/// blanks, a decimal comma, thousands separators, hex, "inf", "nan". A value too large
/// for a double fails; one too small to represent reads as zero.
std::optional<double> parseDecimal(std::string_view text);

/// Reads a whole decimal number (optional sign, digits) within the signed 32-bit range;
/// nothing otherwise.
std::optional<std::int32_t> parseInt32(std::string_view text);

/// Reads a whole decimal number (optional sign, digits); nothing otherwise. One too long
/// for 64 bits reads as the 64-bit bound on its side, so a range check still refuses it.
std::optional<std::int64_t> parseWhole(std::string_view text);

}  // namespace kvx
