/*
 * Runs formatGTIN over one table of barcodes: separators, letters, input without digits and
 * lengths around both limits.
 */
#include "inp/gtin.h"

#include <gtest/gtest.h>

namespace kvx {
namespace {

TEST(FormatGTIN, NormalisesBarcodes) {
    // Sixteen digits lose the last two and seven gain one zero, while 8, 13 and 14 digits come
    // back unchanged.
    const struct {
        std::string barcode;
        std::string gtin;
    } cases[] = {
        {"3870000123456", "3870000123456"},
        {"387-0000-12345-6", "3870000123456"},
        {"12345678", "12345678"},
        {"123", "00000123"},
        {"", "00000000"},
        {"ABC", "00000000"},
        {"1234567890123456", "12345678901234"},
        {"12345678901234", "12345678901234"},
        {"1234567", "01234567"},
        {" 12 34 ", "00001234"},
        {"\u0661\u0662\u0663" "45", "00000045"},  // Arabic-Indic digits are not digits here
        {"A1B2C3D4E5F6G7H8", "12345678"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatGTIN(c.barcode), c.gtin) << c.barcode;
}

}  // namespace
}  // namespace kvx
