/*
 * Tests the conversion of a single sale line, split with the real splitFields and run against
 * testConfig. Three outcomes are told apart: an item, success without an item for a record that is
 * too short, and an error with its reason. The log lines are compared as well, in order, so a
 * change to their wording or sequence fails here even when the item is right.
 */
#include "inp/sale.h"

#include <gtest/gtest.h>

#include "inp/inp_test_support.h"
#include "inp/translate.h"

namespace kvx {
namespace {

using testing::CapturedLog;
using testing::testConfig;

// One row of the BuildsItems table, filled by position, so the order of the fields matters.
// `wholesale` stands for a buyer ID seen earlier in the file.
struct SaleCase {
    std::string name;
    std::string line;
    bool wholesale;
    // Expected item.
    std::string itemName;
    // The formatted code. The log shows the barcode as written instead, so "123" is logged while
    // the item carries "00000123".
    std::string gtin;
    std::string label;
    // The price is not rounded: 1.005 stays 1.005 in the item, and only the log shows it as 1.00.
    double unitPrice;
    double quantity;
    double totalAmount;
    std::vector<std::string> log;
};

Expected<std::optional<Item>> convertLine(const std::string& line, bool wholesale, const Config& cfg,
                                          CapturedLog& out) {
    // The fields are views into `line`, which must stay alive until the conversion returns; the
    // item's name is a copy.
    const auto fields = splitFields(line);
    return convertSaleRecord(fields, line, 7, wholesale, cfg, out.log);
}

// The item of a line that converts.
std::optional<Item> convert(const std::string& line, bool wholesale, const Config& cfg, CapturedLog& out) {
    auto item = convertLine(line, wholesale, cfg, out);
    // The error is read only when the check fails, because the message after the macro is not
    // evaluated otherwise.
    EXPECT_TRUE(item.ok()) << line << ": " << item.error().text();
    // A failed conversion becomes an empty optional, so callers need only one check before they
    // use the item.
    return item ? *item : std::nullopt;
}

TEST(ConvertSaleRecord, BuildsItems) {
    // `ie` is both the label of group 2 and the default label. For an unknown group the label
    // alone does not show which way was taken; the expected warning does.
    const std::string ie = "\u0415", a = "\u0410";
    // The first row goes 12.50 × 2 = 25, less 10% = 22.50, plus 17% (3.825) = 26.325, rounded to
    // 26.33. Its tax line comes before the discount line although the discount is taken first,
    // because the discount is logged only after the range check.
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
        {"price with a sign and an exponent", "S;Sok;+1e1;1;;;1;;", false, "Sok", "00000000", a, 10, 1, 10,
         {"Parsed item: Sok, price: 10.00, qty: 1.000, gtin: , amount: 10.00"}},
        {"fields are trimmed", "S; Sok ; 2.50 \t; 2 ;;; 1 ;; 123 ; 10 ", false, "Sok",
         "00000123", a, 2.5, 2, 4.5,
         {"Applied discount 10.00% on item Sok",
          "Parsed item: Sok, price: 2.50, qty: 2.000, gtin: 123, amount: 4.50"}},
        {"empty discount field", "S;Sok;2.50;2;;;1;;123;", false, "Sok", "00000123", a, 2.5, 2,
         5, {"Parsed item: Sok, price: 2.50, qty: 2.000, gtin: 123, amount: 5.00"}},
        {"discount 100", "S;Pokl;2.50;2;;;1;;;100", false, "Pokl", "00000000", a, 2.5, 2, 0,
         {"Applied discount 100.00% on item Pokl",
          "Parsed item: Pokl, price: 2.50, qty: 2.000, gtin: , amount: 0.00"}},
        {"blank discount field", "S;Sok;2.50;2;;;1;;;\t ", false, "Sok", "00000000", a, 2.5, 2,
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
        // A fresh log for each row, so that lines() returns only what this row wrote.
        CapturedLog out;
        auto item = convert(c.line, c.wholesale, testConfig(), out);
        // Stops the whole test, not just this row, since the checks below dereference the item.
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
    // Group 3 now has a rate but still no label. The two tables are looked up separately, so the
    // default label does not cancel the tax: 10 + 1.70 = 11.70.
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
    // Only a rate above zero is applied; otherwise the total here would come to 8.30.
    cfg.TaxRates["2"] = -0.17;
    CapturedLog out;
    auto item = convert("S;Sok;10;1;;;2;;", true, cfg, out);
    ASSERT_TRUE(item.has_value());
    EXPECT_DOUBLE_EQ(item->totalAmount, 10);
}

TEST(ConvertSaleRecord, RecordsWithTooFewFieldsGiveNoItem) {
    // The first line splits into 8 parts, one below the minimum, because the empty text after its
    // last semicolon counts as a field. "S" gives 1 part and "S;" gives 2.
    for (const std::string line : {"S;Sok;1;1;;;1;", "S", "S;"}) {
        CapturedLog out;
        auto item = convertLine(line, false, testConfig(), out);
        // A short record is no error at this level: the result is ok but holds no item, and the
        // translation decides later whether to refuse the receipt.
        ASSERT_TRUE(item.ok()) << line;
        EXPECT_FALSE(item->has_value()) << line;
        const size_t parts = splitFields(line).size();
        EXPECT_EQ(out.lines(), std::vector<std::string>{fmt::format(
                                   "Sale line has {} parts, expected at least 9: {}", parts, line)});
    }
}

// What the item would carry differs from the line: refused with the reason, nothing logged
// as parsed. The line number is the caller's.
TEST(ConvertSaleRecord, RefusesWhatItCannotCarryAsWritten) {
    // The common ending of both kinds of reason, the unreadable number and the amount out of
    // range.
    const std::string fix = "; fix the front end's output, then drop the corrected file into the inbox";
    const std::string nan = " is not a number (digits, with a point before the decimals)" + fix;
    // The excerpt in a reason shows the field after trimming: " 10% " is quoted as "10%". In the
    // last row 20000000.00 × 1.17 gives 23400000.00, the amount the reason names.
    const struct {
        std::string line;
        bool wholesale;
        std::string reason;
    } cases[] = {
        {"S;Mlijeko;1,20;1;;;1;;", false, "line 7: unit price \"1,20\"" + nan},
        {"S;Mlijeko;1.20;1 kg;;;1;;", false, "line 7: quantity \"1 kg\"" + nan},
        {"S;Sok;2.50;2;;;1;;;abc", false, "line 7: discount \"abc\"" + nan},
        {"S;Sok;2.50;2;;;1;;; 10% ", false, "line 7: discount \"10%\"" + nan},
        {"S;Stroj;30000000.00;1;;;1;;", false,
         "line 7: item \"Stroj\" comes to 30000000.00, beyond the \u00B121,474,836.47 an amount can hold" + fix},
        // Within the range before the wholesale tax, beyond it after.
        {"S;Stroj;20000000.00;1;;;2;;", true,
         "line 7: item \"Stroj\" comes to 23400000.00, beyond the \u00B121,474,836.47 an amount can hold" + fix},
    };
    for (const auto& c : cases) {
        CapturedLog out;
        auto item = convertLine(c.line, c.wholesale, testConfig(), out);
        ASSERT_FALSE(item.ok()) << c.line;
        EXPECT_EQ(item.error().text(), c.reason);
        // The log need not be empty: in the last row the tax line is written before the range
        // check refuses the amount. Only the "Parsed item" line must be absent.
        for (const auto& l : out.lines()) EXPECT_FALSE(l.starts_with("Parsed item")) << l;
    }
}

}  // namespace
}  // namespace kvx
