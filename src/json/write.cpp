/*
 * Turns a document tree into indented text. Both public writers share one template walk, which
 * lays out non-empty containers itself and hands everything else to a scalar helper; keys and
 * string values go through the same escaper. Floating-point values, and integers in the
 * all-decimal mode, go through one formatter that can also be called on its own. The first value
 * that JSON cannot express ends the walk with an error, and the text built so far is dropped.
 */
#include "json/write.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/textfmt.h"

namespace kvx::json {

namespace {

void appendString(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            const Utf8Char u = decodeUtf8(s.substr(i));
            // A length of zero means the bytes here do not decode. Skipping a single byte lets the
            // scan pick up the next valid character, so a run of bad bytes can give several
            // replacement escapes.
            if (u.length == 0) {
                out += "\\ufffd";
                ++i;
            } else if (u.code == 0x2028 || u.code == 0x2029) {
                // Line separators end a line in JavaScript, so they never appear raw.
                out += u.code == 0x2028 ? "\\u2028" : "\\u2029";
                i += u.length;
            } else {
                out.append(s, i, u.length);
                i += u.length;
            }
            continue;
        }
        ++i;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '<': case '>': case '&':  // kept out of raw form for HTML-embedding safety
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

// Writes whatever needs no descent. The walk opens non-empty containers itself, so the object and
// array cases meet only empty ones.
template <class J>
Expected<void> appendScalar(std::string& out, const J& v, bool allDecimal) {
    switch (v.type()) {
        case nlohmann::detail::value_t::null: out += "null"; break;
        case nlohmann::detail::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; break;
        case nlohmann::detail::value_t::string:
            appendString(out, *v.template get_ptr<const typename J::string_t*>());
            break;
        case nlohmann::detail::value_t::number_integer:
        case nlohmann::detail::value_t::number_unsigned:
            // Going through double rounds integers beyond 2^53: 9007199254740993 is written as
            // 9007199254740992.
            if (allDecimal) {
                out += formatDecimal(v.template get<double>());
            } else if (v.is_number_unsigned()) {
                out += std::to_string(v.template get<std::uint64_t>());
            } else {
                out += std::to_string(v.template get<std::int64_t>());
            }
            break;
        case nlohmann::detail::value_t::number_float: {
            const double d = v.template get<double>();
            // These checks must come before formatDecimal, which returns words for such values
            // instead of failing.
            if (std::isnan(d)) return Error("json: unsupported value: NaN");
            if (std::isinf(d)) return Error(d > 0 ? "json: unsupported value: +Inf"
                                                  : "json: unsupported value: -Inf");
            out += formatDecimal(d);
            break;
        }
        case nlohmann::detail::value_t::object: out += "{}"; break;
        case nlohmann::detail::value_t::array: out += "[]"; break;
        case nlohmann::detail::value_t::binary: return Error("json: unsupported type: binary");
        case nlohmann::detail::value_t::discarded: return Error("json: unsupported value: discarded");
    }
    return {};
}

// Walks the tree with an explicit stack, so that the depth of a document never
// matters to the depth of the call stack.
template <class J>
Expected<std::string> writeTree(const J& root, bool allDecimal) {
    std::string out;
    // The containers opened but not yet closed, outermost first, each with the iterator of its
    // next child. The stack's size is the nesting level.
    std::vector<std::pair<const J*, typename J::const_iterator>> open;
    // A value waiting to be written; null means carry on with the innermost open container.
    const J* next = &root;
    for (;;) {
        if (next != nullptr) {
            const J& v = *next;
            next = nullptr;
            if ((v.is_object() || v.is_array()) && !v.empty()) {
                out += v.is_object() ? '{' : '[';
                open.emplace_back(&v, v.cbegin());
            } else if (auto r = appendScalar(out, v, allDecimal); !r) {
                return r.error();
            }
        }
        // Reached with an empty stack after a scalar root, or once the root container has been
        // closed.
        if (open.empty()) break;
        auto& [node, it] = open.back();
        if (it == node->cend()) {
            out += '\n';
            // The closing bracket lines up with the line that opened it, one level less than the
            // children: with two containers open, the inner one closes after two spaces.
            out.append(2 * (open.size() - 1), ' ');
            out += node->is_object() ? '}' : ']';
            open.pop_back();
            continue;
        }
        if (it != node->cbegin()) out += ',';
        out += '\n';
        out.append(2 * open.size(), ' ');
        if (node->is_object()) {
            appendString(out, it.key());
            out += ": ";
        }
        next = &*it;
        // Moving on before the child is visited lets this container resume at the following
        // sibling once the child is finished.
        ++it;
    }
    return out;
}

}  // namespace

std::string formatDecimal(double v) {
    // Zero is below 1e-6 and would otherwise come out as 0e+0. The comparison also holds for
    // negative zero, so the sign bit decides.
    if (v == 0) return std::signbit(v) ? "-0" : "0";
    if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
    // The shortest digits that read back as the same double, as d.ddde±x.
    char buf[64];
    // The longest result has a sign, 17 digits, a point and a three-digit exponent with its e and
    // sign, 24 characters in all, so the buffer is large enough.
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const std::size_t e = sci.find('e');
    std::string_view mantissa = sci.substr(0, e);
    int exponent = 0;
    std::string_view expText = sci.substr(e + 1);
    const bool expNegative = expText.front() == '-';
    expText.remove_prefix(1);  // to_chars always writes the sign
    // from_chars accepts no plus sign, hence the separate handling of the sign. Parsing also
    // removes the padding zero: e-07 becomes 7.
    std::from_chars(expText.data(), expText.data() + expText.size(), exponent);
    if (expNegative) exponent = -exponent;

    std::string out;
    if (mantissa.front() == '-') {
        out += '-';
        mantissa.remove_prefix(1);
    }
    const double magnitude = std::fabs(v);
    if (magnitude < 1e-6 || magnitude >= 1e21) {
        out += mantissa;
        out += 'e';
        out += exponent < 0 ? '-' : '+';
        out += std::to_string(exponent < 0 ? -exponent : exponent);
        return out;
    }
    // With the point removed, the exponent alone says where it belongs.
    std::string digits;
    for (const char c : mantissa)
        if (c != '.') digits += c;
    if (exponent >= 0) {
        // Digits before the point: 1.2345e+02 has three, giving 123.45, while 1.5e+03 has four and
        // is padded to 1500.
        const auto whole = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= whole) {
            out += digits;
            out.append(whole - digits.size(), '0');
        } else {
            out.append(digits, 0, whole);
            out += '.';
            out.append(digits, whole);
        }
    } else {
        out += "0.";
        // The first digit stands at place -exponent after the point, so 1.5e-03 gets two zeros and
        // becomes 0.0015.
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    }
    return out;
}

Expected<std::string> write(const Value& value) { return writeTree(value, false); }

// No sorting happens here: nlohmann::json keeps its objects in a map ordered by key, and the walk
// follows that order.
Expected<std::string> writeSorted(const nlohmann::json& value) { return writeTree(value, true); }

}  // namespace kvx::json
