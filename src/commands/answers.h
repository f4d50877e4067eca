// How the terminal query commands show and keep the terminal's answers: re-written with
// sorted keys, a few key facts of the status document, and console-safe text.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/expected.h"

namespace kvx {

/// An answer object read generically and its re-written text.
struct SortedAnswer {
    nlohmann::json doc;  // keys in byte order, every number a double
    std::string text;    // indented, keys sorted at every level, no final line break
};

/// Reads a body as a JSON object and re-writes it: keys in byte order at every level,
/// numbers in shortest form, <>& escaped. Fails for a body that is no JSON, JSON of another
/// kind than an object, or holds a number that is not finite (1e400).
Expected<SortedAnswer> rewriteAnswer(std::string_view body);

/// A value in its plain text form: strings without quotes, numbers in the shortest form
/// of the JSON writer, true/false, null as "null", arrays as "[a b]", objects as
/// "{key:value key:value}" (keys in byte order); nested values the same way.
std::string plainText(const nlohmann::json& value);

/// The key facts of a status document, one "  Label: value\n" line each: "sdcDateTime"
/// and "uid" when they are strings, "gsc" when it is a non-empty array. Members that are
/// missing or of another kind give no line.
std::string keyStatusFacts(const nlohmann::json& doc);

/// The text with every byte that is not part of well-formed UTF-8 replaced by U+FFFD, so
/// that whatever a terminal answers cannot garble the console.
std::string consoleSafe(std::string_view text);

}  // namespace kvx
