/*
 * Checks the ASCII helpers at the edges of their ranges: the characters just outside A-Z, a-z and
 * 0-9, and UTF-8 bytes, must be neither classified nor changed.
 */
#include "common/ascii.h"

#include <gtest/gtest.h>

namespace kvx::ascii {
namespace {

TEST(Ascii, OnlyAsciiLettersChangeCase) {
    // UTF-8 bytes of "Čž" and the characters next to A-Z/a-z stay as they are.
    EXPECT_EQ(lower("FDIS.INP @[`{ Čž"), "fdis.inp @[`{ Čž");
    EXPECT_EQ(upper("fdis.inp @[`{ Čž"), "FDIS.INP @[`{ Čž");
}

TEST(Ascii, ComparesWithoutCase) {
    // The second text serves as the whole, the prefix and the suffix in turn. "@" and "`" differ
    // by 0x20, just as "A" and "a" do, so folding case by flipping that bit without a range check
    // would wrongly make them equal.
    const struct {
        std::string_view a, b;
        bool equal, starts, ends;
    } cases[] = {
        {"Windows-1250", "windows-1250", true, true, true},
        {"Content-Type: x", "content-type:", false, true, false},
        {"R1.Inp", ".inp", false, false, true},
        {"r1.inp", ".INP ", false, false, false},
        {"Č", "č", false, false, false},  // not ASCII: no case folding
        {"", "", true, true, true},
        {"@", "`", false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(equalsIgnoringCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(startsWithIgnoringCase(c.a, c.b), c.starts) << c.a << " / " << c.b;
        EXPECT_EQ(endsWithIgnoringCase(c.a, c.b), c.ends) << c.a << " / " << c.b;
    }
}

TEST(Ascii, DigitsAndLettersAreAsciiOnly) {
    for (char c : std::string_view("0123456789")) EXPECT_TRUE(isDigit(c)) << c;
    // "/" and ":" are the neighbours of "0" and "9"; the last two bytes are a superscript two in
    // UTF-8.
    for (char c : std::string_view("/:aA \xC2\xB2")) EXPECT_FALSE(isDigit(c)) << c;
    for (char c : std::string_view("azAZ")) EXPECT_TRUE(isAlpha(c)) << c;
    for (char c : std::string_view("@[`{09 \xC4\x8D")) EXPECT_FALSE(isAlpha(c)) << c;
}

}  // namespace
}  // namespace kvx::ascii
