#include "inp/sale.h"

#include <string>

#include "common/numbers.h"
#include "common/reasons.h"
#include "common/textfmt.h"
#include "inp/gtin.h"
#include "inp/money.h"

namespace kvx {

namespace {

// Front ends pad names with blanks and underscores and wrap some in brackets; other
// white space (a tab) is part of the name as typed.
std::string_view trimName(std::string_view s) {
    constexpr std::string_view kCut = " _[]";
    const size_t first = s.find_first_not_of(kCut);
    if (first == std::string_view::npos) return {};
    const size_t last = s.find_last_not_of(kCut);
    return s.substr(first, last - first + 1);
}

// A number field as the front end wrote it; a reason when it is none.
Expected<double> numberField(std::string_view field, std::size_t lineNo, std::string_view what) {
    const std::string_view text = trimSpace(field);
    if (auto v = parseDecimal(text)) return *v;
    return Error(reasonText<ReasonId::InpNotANumber>(lineNo, what, quotedExcerpt(text)));
}

}  // namespace

Expected<std::optional<Item>> convertSaleRecord(std::span<const std::string_view> fields, std::string_view line,
                                                std::size_t lineNo, bool wholesale, const Config& cfg, Logger& log) {
    if (fields.size() < kSaleFields) {
        log.printf("Sale line has {} parts, expected at least 9: {}", fields.size(), line);
        return std::optional<Item>();
    }

    // What the item would say must be what the front end wrote: a price, quantity or
    // discount read as something else is refused, never signed as 0.
    auto price = numberField(fields[2], lineNo, "unit price");
    if (!price) return price.error();
    auto quantity = numberField(fields[3], lineNo, "quantity");
    if (!quantity) return quantity.error();
    double discount = 0;
    if (fields.size() >= 10 && !trimSpace(fields[9]).empty()) {
        auto d = numberField(fields[9], lineNo, "discount");
        if (!d) return d.error();
        discount = *d;
    }

    Item item;
    item.name = std::string(trimName(fields[1]));

    const std::string taxCode(trimSpace(fields[6]));
    if (auto it = cfg.TaxLabels.find(taxCode); it != cfg.TaxLabels.end()) {
        item.labels = std::vector<std::string>{it->second};
    } else {
        log.printf("WARNING: Tax group {} not found in config TaxLabels, using default {}",
                   taxCode, kDefaultTaxLabel);
        item.labels = std::vector<std::string>{std::string(kDefaultTaxLabel)};
    }

    const std::string_view barcode = trimSpace(fields[8]);
    item.gtin = formatGTIN(barcode);

    item.unitPrice = *price;
    item.quantity = *quantity;

    // Step by step and rounded once at the end, so that totals match the front end's.
    double amount = item.unitPrice * item.quantity;
    if (discount != 0) amount = amount - (discount / 100) * amount;

    if (wholesale) {
        if (auto it = cfg.TaxRates.find(taxCode); it != cfg.TaxRates.end() && it->second > 0) {
            const double rate = it->second;
            const double tax = amount * rate;
            amount = amount + tax;
            log.printf("Wholesale: Added {:.2f}% tax ({:.2f}) to item {}", rate * 100, tax,
                       item.name);
        }
    }

    if (!fitsCents(amount))
        return Error(reasonText<ReasonId::InpAmountOutOfRange>(lineNo, "item " + quotedExcerpt(item.name),
                                                                fmt::format("{:.2f}", amount)));
    item.totalAmount = roundToCents(amount);

    if (discount != 0) log.printf("Applied discount {:.2f}% on item {}", discount, item.name);
    log.printf("Parsed item: {}, price: {:.2f}, qty: {:.3f}, gtin: {}, amount: {:.2f}", item.name,
               item.unitPrice, item.quantity, barcode, item.totalAmount);
    return std::optional<Item>(std::move(item));
}

}  // namespace kvx
