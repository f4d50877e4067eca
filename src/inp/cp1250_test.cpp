/*
 * Tests the decoder in two ways. A table compares whole strings for chosen bytes, unassigned ones
 * included, and so fixes which character a byte gives. The loop over the upper half asks only
 * whether the output has the shape of a single UTF-8 character.
 */
#include "inp/cp1250.h"

#include <gtest/gtest.h>

namespace kvx {
namespace {

struct DecodeCase {
    std::string bytes;
    std::string utf8;
};

TEST(DecodeWindows1250, MapsTheCodePage) {
    const DecodeCase cases[] = {
        {"", ""},
        {"Sok 1l;12.50\r\n", "Sok 1l;12.50\r\n"},
        {std::string("\0", 1), std::string("\0", 1)},
        {"\x8A\x9A\x8E\x9E", "\u0160\u0161\u017D\u017E"},          // Š š Ž ž
        {"\xC8\xE8\xC6\xE6\xD0\xF0", "\u010C\u010D\u0106\u0107\u0110\u0111"},  // Č č Ć ć Đ đ
        {"\x80", "\u20AC"},                                          // euro sign
        {"\x84\x93\x94\x96\x97", "\u201E\u201C\u201D\u2013\u2014"},  // quotes and dashes
        {"\xA0", "\u00A0"},                                          // no-break space
        {"\xA3\xB3\xA5\xB9", "\u0141\u0142\u0104\u0105"},            // Ł ł Ą ą
        {"\xD7\xF7\xDF", "\u00D7\u00F7\u00DF"},                      // × ÷ ß
        {"\xFF", "\u02D9"},                                          // dot above
        {"\x81\x83\x88\x90\x98", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},  // unassigned
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodeWindows1250(c.bytes), c.utf8) << testing::PrintToString(c.bytes);
    }
}

TEST(DecodeWindows1250, EveryUpperByteGivesOneCharacter) {
    // The counter is an int because an unsigned char could not pass 0xFF and the loop would not
    // end.
    for (int b = 0x80; b <= 0xFF; ++b) {
        const std::string out = decodeWindows1250(std::string(1, static_cast<char>(b)));
        ASSERT_GE(out.size(), 2u) << b;
        ASSERT_LE(out.size(), 3u) << b;
        const auto lead = static_cast<unsigned char>(out[0]);
        // A lead byte of 0xE0 or more announces three bytes: 0x80 gives U+20AC (E2 82 AC), while
        // 0xC8 gives U+010C (C4 8C).
        EXPECT_EQ(out.size(), lead >= 0xE0 ? 3u : 2u) << b;
        for (size_t i = 1; i < out.size(); ++i) {
            EXPECT_EQ(static_cast<unsigned char>(out[i]) & 0xC0, 0x80) << b;
        }
    }
}

}  // namespace
}  // namespace kvx
