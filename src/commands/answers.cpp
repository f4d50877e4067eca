/*
 * Turns a terminal's JSON answer into stable text for keeping and showing. rewriteAnswer yields
 * the parsed document together with its text; keyStatusFacts reads such a document and renders the
 * status codes through the recursive plainText. consoleSafe stands apart and works on finished
 * text. Nothing here keeps state between calls.
 */
#include "commands/answers.h"

#include <fmt/format.h>

#include "common/textfmt.h"
#include "json/read.h"
#include "json/write.h"

namespace kvx {

Expected<SortedAnswer> rewriteAnswer(std::string_view body) {
    auto doc = json::parseSorted(body);
    if (!doc) return doc.error();
    // Valid JSON such as [1,2] or null parses and gets this far, and is refused here.
    if (!doc->is_object()) return Error("not a JSON object");
    // Fails only for a number out of double range, which such a body cannot honestly hold.
    auto text = json::writeSorted(*doc);
    if (!text) return text.error();
    return SortedAnswer{std::move(*doc), std::move(*text)};
}

std::string plainText(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::string: return value.get<std::string>();
        case nlohmann::json::value_t::boolean: return value.get<bool>() ? "true" : "false";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        // Integers take the same path as fractions, so 1500 and 1500.0 both print as 1500; an
        // integer beyond 2^53 may lose its last digits.
        case nlohmann::json::value_t::number_float: return json::formatDecimal(value.get<double>());
        case nlohmann::json::value_t::array: {
            std::string out = "[";
            for (std::size_t i = 0; i < value.size(); ++i) {
                if (i > 0) out += ' ';
                out += plainText(value[i]);
            }
            return out + "]";
        }
        case nlohmann::json::value_t::object: {
            std::string out = "{";
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out += ' ';
                first = false;
                out += it.key() + ":" + plainText(it.value());
            }
            return out + "}";
        }
        // Null ends up here.
        default: return "null";
    }
}

std::string keyStatusFacts(const nlohmann::json& doc) {
    std::string out;
    if (!doc.is_object()) return out;
    if (auto it = doc.find("sdcDateTime"); it != doc.end() && it->is_string())
        out += fmt::format("  SDC DateTime: {}\n", it->get<std::string>());
    if (auto it = doc.find("uid"); it != doc.end() && it->is_string())
        out += fmt::format("  UID (Security Element): {}\n", it->get<std::string>());
    if (auto it = doc.find("gsc"); it != doc.end() && it->is_array() && !it->empty())
        out += fmt::format("  GSC Status Codes: {}\n", plainText(*it));
    return out;
}

std::string consoleSafe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            out += text[i++];
            continue;
        }
        const std::size_t len = decodeUtf8(text.substr(i)).length;
        if (len == 0) {
            // Only one byte is skipped, so decoding resumes at the very next one and no valid
            // character after a bad byte is lost. The bytes ED A0 80 therefore give three
            // replacement characters, not one.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            // Copied whole: the continuation bytes of a valid character would be replaced if they
            // were looked at one by one.
            out.append(text, i, len);
            i += len;
        }
    }
    return out;
}

}  // namespace kvx
