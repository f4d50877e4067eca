#include "common/numbers.h"

#include <charconv>
#include <limits>
#include <string>
#include <system_error>

#include "common/ascii.h"

namespace kvx {

using ascii::isDigit;

std::optional<double> parseDecimal(std::string_view text) {
    // Validate the whole shape first: std::from_chars alone would also take "inf", "nan"
    // and stop quietly before trailing garbage.
    size_t i = 0;
    const size_t n = text.size();
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const size_t mantissaStart = i;
    size_t intDigits = 0, fracDigits = 0;
    while (i < n && isDigit(text[i])) ++i, ++intDigits;
    if (i < n && text[i] == '.') {
        ++i;
        while (i < n && isDigit(text[i])) ++i, ++fracDigits;
    }
    if (intDigits + fracDigits == 0) return std::nullopt;
    const size_t mantissaEnd = i;
    long long exponent = 0;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool expNegative = false;
        if (i < n && (text[i] == '+' || text[i] == '-')) expNegative = text[i++] == '-';
        size_t expDigits = 0;
        while (i < n && isDigit(text[i])) {
            // Saturate: only the sign and rough size matter beyond this point.
            if (exponent < 100000000) exponent = exponent * 10 + (text[i] - '0');
            ++i, ++expDigits;
        }
        if (expDigits == 0) return std::nullopt;
        if (expNegative) exponent = -exponent;
    }
    if (i != n) return std::nullopt;

    // from_chars takes no leading '+'.
    std::string_view body = text.substr(mantissaStart);
    double value = 0;
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value,
                                     std::chars_format::general);
    if (ec == std::errc() && ptr == body.data() + body.size()) return negative ? -value : value;
    if (ec != std::errc::result_out_of_range) return std::nullopt;

    // Out of range: overflow when the leading significant digit sits at or above the
    // units place after the exponent; otherwise the value underflows to zero.
    std::string_view mantissa = text.substr(mantissaStart, mantissaEnd - mantissaStart);
    long long position = static_cast<long long>(intDigits) - 1;  // decimal place of a digit
    bool found = false;
    for (char c : mantissa) {
        if (c == '.') continue;
        if (c != '0') {
            found = true;
            break;
        }
        --position;
    }
    if (found && position + exponent >= 0) return std::nullopt;
    return negative ? -0.0 : 0.0;
}

std::optional<std::int32_t> parseInt32(std::string_view text) {
    auto v = parseWhole(text);
    if (!v || *v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(*v);
}

std::optional<std::int64_t> parseWhole(std::string_view s) {
    std::size_t signLen = (!s.empty() && (s.front() == '+' || s.front() == '-')) ? 1 : 0;
    if (s.size() <= signLen || !isDigit(s[signLen])) return std::nullopt;
    const bool negative = s.front() == '-';
    // from_chars takes no leading '+'.
    if (s.front() == '+') s.remove_prefix(1);
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (end != s.data() + s.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range)
        return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    if (ec != std::errc()) return std::nullopt;
    return v;
}

}  // namespace kvx
