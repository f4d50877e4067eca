#include "inp/sale.h"

#include <gtest/gtest.h>

#include "inp/inp_test_support.h"
#include "inp/translate.h"

namespace kvx {
namespace {

using testing::CapturedLog;
using testing::testConfig;

struct SaleCase {
    std::string name;
    std::string line;
    bool wholesale;
    // Expected item.
    std::string itemName;
    std::string gtin;
    std::string label;
    double unitPrice;
    double quantity;
    double totalAmount;
    std::vector<std::string> log;
};

std::optional<Item> convert(const std::string& line, bool wholesale, const Config& cfg,
                            CapturedLog& out) {
    const auto fields = splitFields(line);
    return convertSaleRecord(fields, line, wholesale, cfg, out.log);
}

TEST(ConvertSaleRecord, BuildsItems) {
    const std::string ie = "\u0415", a = "\u0410";
    const SaleCase cases[] = {
        {"discount and wholesale tax", "S;Sok;12.50;2;x;x;2;x;3870000123456;10", true, "Sok",
         "3870000123456", ie, 12.5, 2, 26.33,
         {"Wholesale: Added 17.00% tax (3.83) to item Sok", "Applied discount 10.00% on item Sok",
          "Parsed item: Sok, price: 12.50, qty: 2.000, gtin: 3870000123456, amount: 26.33"}},
        {"wholesale tax only", "S;Hljeb;8.40;1;;;2;;12345678", true, "Hljeb", "12345678", ie,
         8.4, 1, 9.83,
         {"Wholesale: Added 17.00% tax (1.43) to item Hljeb",
          "Parsed item: Hljeb, price: 8.40, qty: 1.000, gtin: 12345678, amount: 9.83"}},
        {"no tax when not wholesale", "S;Hljeb;8.40;1;;;2;;12345678", false, "Hljeb", "12345678",
         ie, 8.4, 1, 8.4,
         {"Parsed item: Hljeb, price: 8.40, qty: 1.000, gtin: 12345678, amount: 8.40"}},
        {"no tax at rate 0", "S;Voda;1.00;1;;;1;;123", true, "Voda", "00000123", a, 1, 1, 1,
         {"Parsed item: Voda, price: 1.00, qty: 1.000, gtin: 123, amount: 1.00"}},
        {"binary fractions", "S;Guma;0.1;3;;;1;;", false, "Guma", "00000000", a, 0.1, 3, 0.3,
         {"Parsed item: Guma, price: 0.10, qty: 3.000, gtin: , amount: 0.30"}},
        {"fractional quantity", "S;Sir;12.00;0.375;;;1;;", false, "Sir", "00000000", a, 12,
         0.375, 4.5, {"Parsed item: Sir, price: 12.00, qty: 0.375, gtin: , amount: 4.50"}},
        {"negative quantity", "S;Povrat;1.23;-1;;;1;;", false, "Povrat", "00000000", a, 1.23,
         -1, -1.23, {"Parsed item: Povrat, price: 1.23, qty: -1.000, gtin: , amount: -1.23"}},
        {"rounds 1.005 down", "S;X;1.005;1;;;1;;", false, "X", "00000000", a, 1.005, 1, 1.0,
         {"Parsed item: X, price: 1.00, qty: 1.000, gtin: , amount: 1.00"}},
        {"decimal comma reads as 0", "S;Mlijeko;1,20;1;;;1;;", false, "Mlijeko", "00000000", a,
         0, 1, 0, {"Parsed item: Mlijeko, price: 0.00, qty: 1.000, gtin: , amount: 0.00"}},
        {"fields are trimmed", "S; Sok ; 2.50 \t; 2 ;;; 1 ;; 123 ; 10 ", false, "Sok",
         "00000123", a, 2.5, 2, 4.5,
         {"Applied discount 10.00% on item Sok",
          "Parsed item: Sok, price: 2.50, qty: 2.000, gtin: 123, amount: 4.50"}},
        {"empty discount field", "S;Sok;2.50;2;;;1;;123;", false, "Sok", "00000123", a, 2.5, 2,
         5, {"Parsed item: Sok, price: 2.50, qty: 2.000, gtin: 123, amount: 5.00"}},
        {"discount 100", "S;Pokl;2.50;2;;;1;;;100", false, "Pokl", "00000000", a, 2.5, 2, 0,
         {"Applied discount 100.00% on item Pokl",
          "Parsed item: Pokl, price: 2.50, qty: 2.000, gtin: , amount: 0.00"}},
        {"unreadable discount", "S;Sok;2.50;2;;;1;;;abc", false, "Sok", "00000000", a, 2.5, 2,
         5, {"Parsed item: Sok, price: 2.50, qty: 2.000, gtin: , amount: 5.00"}},
        {"fields after the discount ignored", "S;Sok;2.50;2;;;1;;;;50;x", false, "Sok",
         "00000000", a, 2.5, 2, 5,
         {"Parsed item: Sok, price: 2.50, qty: 2.000, gtin: , amount: 5.00"}},
        {"name trimming", "S;[_Milk 1l_] ;1;1;;;1;;", false, "Milk 1l", "00000000", a, 1, 1, 1,
         {"Parsed item: Milk 1l, price: 1.00, qty: 1.000, gtin: , amount: 1.00"}},
        {"tab in name stays", "S;Milk\t_;1;1;;;1;;", false, "Milk\t", "00000000", a, 1, 1, 1,
         {"Parsed item: Milk\t, price: 1.00, qty: 1.000, gtin: , amount: 1.00"}},
        {"barcode as written in the log", "S;Sok;1;1;;;1;;387-0000-12345-6", false, "Sok",
         "3870000123456", a, 1, 1, 1,
         {"Parsed item: Sok, price: 1.00, qty: 1.000, gtin: 387-0000-12345-6, amount: 1.00"}},
        {"unknown tax group", "S;Sok;1;1;;;9;;", true, "Sok", "00000000", ie, 1, 1, 1,
         {"WARNING: Tax group 9 not found in config TaxLabels, using default \u0415",
          "Parsed item: Sok, price: 1.00, qty: 1.000, gtin: , amount: 1.00"}},
        {"tax group codes match exactly", "S;Sok;1;1;;;02;;", false, "Sok", "00000000", ie, 1,
         1, 1,
         {"WARNING: Tax group 02 not found in config TaxLabels, using default \u0415",
          "Parsed item: Sok, price: 1.00, qty: 1.000, gtin: , amount: 1.00"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog out;
        auto item = convert(c.line, c.wholesale, testConfig(), out);
        ASSERT_TRUE(item.has_value());
        EXPECT_EQ(item->name, c.itemName);
        EXPECT_EQ(item->gtin, c.gtin);
        EXPECT_EQ(item->labels, std::vector<std::string>{c.label});
        EXPECT_DOUBLE_EQ(item->unitPrice, c.unitPrice);
        EXPECT_DOUBLE_EQ(item->quantity, c.quantity);
        EXPECT_DOUBLE_EQ(item->totalAmount, c.totalAmount);
        EXPECT_EQ(out.lines(), c.log);
    }
}

TEST(ConvertSaleRecord, TaxWithoutLabelStillApplies) {
    Config cfg = testConfig();
    cfg.TaxRates["3"] = 0.17;
    CapturedLog out;
    auto item = convert("S;Sok;10;1;;;3;;", true, cfg, out);
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->labels, std::vector<std::string>{"\u0415"});
    EXPECT_DOUBLE_EQ(item->totalAmount, 11.7);
    EXPECT_EQ(out.lines(), (std::vector<std::string>{
                               "WARNING: Tax group 3 not found in config TaxLabels, using default \u0415",
                               "Wholesale: Added 17.00% tax (1.70) to item Sok",
                               "Parsed item: Sok, price: 10.00, qty: 1.000, gtin: , amount: 11.70"}));
}

TEST(ConvertSaleRecord, NegativeRateAddsNoTax) {
    Config cfg = testConfig();
    cfg.TaxRates["2"] = -0.17;
    CapturedLog out;
    auto item = convert("S;Sok;10;1;;;2;;", true, cfg, out);
    ASSERT_TRUE(item.has_value());
    EXPECT_DOUBLE_EQ(item->totalAmount, 10);
}

TEST(ConvertSaleRecord, SkipsRecordsWithTooFewFields) {
    for (const std::string line : {"S;Sok;1;1;;;1;", "S", "S;"}) {
        CapturedLog out;
        EXPECT_FALSE(convert(line, false, testConfig(), out).has_value()) << line;
        const size_t parts = splitFields(line).size();
        EXPECT_EQ(out.lines(), std::vector<std::string>{fmt::format(
                                   "Sale line has {} parts, expected at least 9: {}", parts, line)});
    }
}

TEST(ConvertSaleRecord, KeepsAmountsBeyondThirtyTwoBitCents) {
    CapturedLog out;
    auto item = convert("S;Stroj;30000000.00;1;;;1;;", false, testConfig(), out);
    ASSERT_TRUE(item.has_value());
    EXPECT_DOUBLE_EQ(item->totalAmount, 30000000.0);
}

}  // namespace
}  // namespace kvx
