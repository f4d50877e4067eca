// Reading JSON: nlohmann's parser with our rules for broken text and repeated keys, and
// the field access that record decoding uses.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/expected.h"
#include "json/value.h"

namespace kvx::json {

/// Parses a whole body as one JSON value; invalid UTF-8 becomes U+FFFD first. A key given
/// twice keeps its later value, placed where it came last. Fails for an empty body,
/// non-JSON, anything after the value, or nesting deeper than 10000 levels.
Expected<Value> parse(std::string_view body);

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
