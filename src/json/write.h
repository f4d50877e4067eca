// Writing JSON: our own indented layout and escaping, the same for every body sent to the
// terminal and every JSON file saved.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "common/expected.h"
#include "json/value.h"

namespace kvx::json {

/// Writes the value in the indented layout: two spaces per level, "key": value, empty
/// containers as {} / [], no line break at the end. Strings escape '"', '\\', \n \r \t,
/// other controls as \u00xx, <>& as \u003c \u003e \u0026, U+2028/9, invalid UTF-8 as
/// \ufffd. Floats in shortest form, plain from 1e-6 to below 1e21, else 1e-7 / 1.5e+21.
/// Fails for NaN or an infinity: "json: unsupported value: NaN".
Expected<std::string> write(const Value& value);

/// A decimal in the writer's form: the shortest text that reads back as the same double,
/// plain from 1e-6 to below 1e21 (100, 0.1, -0), else with an exponent (1e-7, 1.5e+21).
std::string formatDecimal(double value);

/// Re-writes a generic object for the saved query answers: keys in byte order at every
/// level, every number as a decimal. Fails like `write`.
Expected<std::string> writeSorted(const nlohmann::json& value);

}  // namespace kvx::json
