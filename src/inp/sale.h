// One sale record (S) of an INP file turned into one invoice item.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "config/config.h"
#include "status/log.h"
#include "terminal/records.h"

namespace kvx {

/// Label of items whose tax group has no entry in TaxLabels: Cyrillic capital IE (U+0415).
inline constexpr std::string_view kDefaultTaxLabel = "\u0415";

/// Converts the fields of a sale record (field 0 is the letter) into an item, logging its
/// lines on `log`. `line` is the whole trimmed line, shown when the record has fewer than
/// 9 fields; such a record yields nothing. `wholesale` tells whether a buyer ID was seen
/// earlier in the file: only then is the group's positive TaxRates entry added. Unreadable
/// prices, quantities and discounts count as 0; the item is produced all the same.
std::optional<Item> convertSaleRecord(std::span<const std::string_view> fields,
                                      std::string_view line, bool wholesale, const Config& cfg,
                                      Logger& log);

}  // namespace kvx
