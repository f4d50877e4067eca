// One set of JSON rules for every body sent to the terminal and every JSON file
// saved: our own indented layout and escaping on top of nlohmann's parser.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/expected.h"

namespace kvx::json {

/// Document tree. Objects keep insertion order, which for records is field order.
using Value = nlohmann::ordered_json;

/// Writes the value in the indented layout: two spaces per level, "key": value, empty
/// containers as {} / [], no line break at the end. Strings escape '"', '\\', \n \r \t,
/// other controls as \u00xx, <>& as \u003c \u003e \u0026, U+2028/9, invalid UTF-8 as
/// \ufffd. Floats in shortest form, plain from 1e-6 to below 1e21, else 1e-7 / 1.5e+21.
/// Fails for NaN or an infinity: "json: unsupported value: NaN".
Expected<std::string> write(const Value& value);

/// A decimal in the writer's form: the shortest text that reads back as the same double,
/// plain from 1e-6 to below 1e21 (100, 0.1, -0), else with an exponent (1e-7, 1.5e+21).
std::string formatDecimal(double value);

/// Parses a whole body as one JSON value; invalid UTF-8 becomes U+FFFD first. A key given
/// twice keeps its later value, placed where it came last. Fails for an empty body,
/// non-JSON, anything after the value, or nesting deeper than 10000 levels.
Expected<Value> parse(std::string_view body);

/// Re-writes a generic object for the saved query answers: keys in byte order at every
/// level, every number as a decimal.
Expected<std::string> writeSorted(const nlohmann::json& value);

/// Parses like `parse` into a tree whose objects are ordered by key and whose numbers
/// are all doubles.
Expected<nlohmann::json> parseSorted(std::string_view body);

/// Field access for decoding records: of the members whose key equals `key` exactly or
/// without regard to ASCII letter case, the one that came last in the text. nullptr if none.
const Value* member(const Value& object, std::string_view key);

/// Decoding helpers: a JSON null leaves the target unchanged; the wrong kind records an
/// error in `firstError` (the first one wins) and leaves the target unchanged.
void readText(const Value* v, std::string& out, std::string& firstError, std::string_view key);
void readDecimal(const Value* v, double& out, std::string& firstError, std::string_view key);
void readInt32(const Value* v, int& out, std::string& firstError, std::string_view key);
void readFlag(const Value* v, bool& out, std::string& firstError, std::string_view key);

/// Records in `firstError`, unless it holds an error already, that the value `got` of
/// `key` is not of the `expected` kind ("an object", "an array").
void wrongKind(std::string& firstError, std::string_view key, std::string_view expected,
               const Value& got);

}  // namespace kvx::json
