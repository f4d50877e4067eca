// The document tree of every JSON body sent to the terminal and every JSON file saved.
#pragma once

#include <nlohmann/json.hpp>

namespace kvx::json {

/// Document tree. Objects keep insertion order, which for records is field order.
using Value = nlohmann::ordered_json;

}  // namespace kvx::json
