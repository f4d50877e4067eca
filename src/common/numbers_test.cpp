/*
 * Runs the three number parsers over tables of texts and compares the results with the value, or
 * the refusal, that the row expects. The loops put the row's text in the failure message, so a new
 * case is just one more row. The tests share no state and can run in any order.
 */
#include "common/numbers.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kvx {
namespace {

TEST(ParseDecimal, ReadsSignDigitsPointAndExponent) {
    const struct {
        std::string text;
        double value;
    } cases[] = {
        {"12.50", 12.5}, {"2", 2}, {"+1.5", 1.5}, {"-1.5", -1.5}, {"0042", 42},
        {"2.", 2},       {".5", 0.5}, {"1e3", 1000}, {"1E-2", 0.01}, {"-2.5e+1", -25},
        {"0.17", 0.17},  {"1e-400", 0}, {"0e999999999999", 0},
    };
    for (const auto& c : cases) {
        auto v = parseDecimal(c.text);
        // Ends the test at an empty result, since *v in the next line needs a value.
        ASSERT_TRUE(v.has_value()) << c.text;
        EXPECT_DOUBLE_EQ(*v, c.value) << c.text;
    }
    // -0.0 equals 0.0 in a comparison, so the sign bit has to show that a negative underflow keeps
    // its sign.
    EXPECT_TRUE(std::signbit(*parseDecimal("-1e-400")));
}

TEST(ParseDecimal, RejectsEverythingElse) {
    for (const char* text :
         {"", " 1", "1 ", "1,20", "1.000,50", "1 000", "inf", "-inf", "nan", "Infinity",
          "0x10", "0x1p-2", "1e", "1e+", "e5", "+", "-", ".", "+-1", "--1", "1.2.3", "1_000",
          "١٢", "1e400", "-1e400", "12a", "\t5"}) {
        EXPECT_FALSE(parseDecimal(text).has_value()) << text;
    }
}

// The rows go one past each bound: 2147483647 reads, 2147483648 gives nothing.
TEST(ParseInt32, ReadsWholeNumbersInRange) {
    const struct {
        std::string text;
        std::optional<std::int32_t> value;
    } cases[] = {
        {"42", 42}, {"0042", 42}, {"+7", 7}, {"-5", -5}, {"0", 0},
        {"2147483647", 2147483647}, {"-2147483648", INT32_MIN},
        {"2147483648", std::nullopt}, {"-2147483649", std::nullopt},
        {"99999999999999999999", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
        {"4.2", std::nullopt}, {" 4", std::nullopt}, {"12a", std::nullopt},
        {"1_000", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseInt32(c.text), c.value) << c.text;
}

// The 20-digit rows exceed 64 bits and must come back as INT64_MAX or INT64_MIN by their sign, not
// as nothing.
TEST(ParseWhole, SaturatesBeyondSixtyFourBitsSoThatRangeChecksStillRefuse) {
    const struct {
        std::string text;
        std::optional<std::int64_t> value;
    } cases[] = {
        {"30", 30}, {"+30", 30}, {"-30", -30}, {"9223372036854775807", INT64_MAX},
        {"99999999999999999999", INT64_MAX}, {"-99999999999999999999", INT64_MIN},
        {"", std::nullopt}, {"-", std::nullopt}, {"+-1", std::nullopt}, {"3.0", std::nullopt},
        {"30s", std::nullopt}, {" 30", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseWhole(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace kvx
