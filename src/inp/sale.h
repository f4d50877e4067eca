// One sale record (S) of an INP file turned into one invoice item.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "common/expected.h"
#include "config/config.h"
#include "status/log.h"
#include "terminal/records.h"

namespace kvx {

/// Label of items whose tax group has no entry in TaxLabels: Cyrillic capital IE (U+0415).
inline constexpr std::string_view kDefaultTaxLabel = "\u0415";

/// Fields a sale record needs (the letter, name, price, quantity, ..., the barcode).
inline constexpr std::size_t kSaleFields = 9;

/// Converts the fields of a sale record (field 0 is the letter) into an item, logging its
/// lines on `log`. `line` is the whole trimmed line, shown when the record has fewer than
/// kSaleFields fields: such a record yields no item (whether that refuses the receipt is
/// the caller's to say). `wholesale` tells whether a buyer ID was seen earlier in the file:
/// only then is the group's positive TaxRates entry added. A price, quantity or discount
/// (when present and not blank) that is no number, or an amount beyond what an invoice may
/// carry, fails with the reason (line `lineNo` named in it): the item would not be the sale.
Expected<std::optional<Item>> convertSaleRecord(std::span<const std::string_view> fields, std::string_view line,
                                                std::size_t lineNo, bool wholesale, const Config& cfg, Logger& log);

}  // namespace kvx
