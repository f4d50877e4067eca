/*
 * Pairs inputs with literal expected results, mostly in tables walked by a loop, so that a new
 * case is a new row. The time tests start from sampleTime, and those for the RFC 3339 writers
 * replace only its fraction and offset. Refused input is covered beside accepted input: the
 * parsers must give nullopt, and decodeUtf8 a length of 0. Characters outside ASCII are spelled as
 * escapes, so the cases do not depend on the encoding of the source file.
 */
#include "common/textfmt.h"

#include <chrono>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace kvx {
namespace {

using namespace std::chrono_literals;

// Many rows stand at the borders between units, such as 999ns and 1us or 59s and 60s, where a
// wrong comparison would show. The least 64-bit count is there because its magnitude does not fit
// the signed type: its fraction ends in 808, that of the largest count in 807.
TEST(FormatDuration, UnitLetters) {
    struct Case {
        std::chrono::nanoseconds d;
        const char* text;
    } const cases[] = {
        {0s, "0s"},
        {1s, "1s"},
        {2s, "2s"},
        {59s, "59s"},
        {60s, "1m0s"},
        {90s, "1m30s"},
        {3600s, "1h0m0s"},
        {3661s, "1h1m1s"},
        {100h, "100h0m0s"},
        {-2s, "-2s"},
        {-90s, "-1m30s"},
        {1500ms, "1.5s"},
        {60500ms, "1m0.5s"},
        {500ms, "500ms"},
        {1500us, "1.5ms"},
        {1us, "1\u00b5s"},
        {1001ns, "1.001\u00b5s"},
        {999ns, "999ns"},
        {1ns, "1ns"},
        {-500ms, "-500ms"},
        {1s + 1ns, "1.000000001s"},
        {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min()),
         "-2562047h47m16.854775808s"},
        {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max()),
         "2562047h47m16.854775807s"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.text) << c.text;
}

TEST(FormatList, SpaceSeparatedInBrackets) {
    EXPECT_EQ(formatList({}), "[]");
    EXPECT_EQ(formatList({"1500"}), "[1500]");
    EXPECT_EQ(formatList({"2805", "2806"}), "[2805 2806]");
    // An empty item still gets its separator, hence the blank right after the bracket.
    EXPECT_EQ(formatList({"", "a b"}), "[ a b]");
}

// Month, day, hour, minute and second are single digits, so a form that forgets to pad with zeros
// fails. The 42 milliseconds do the same for the leading zero of a fraction.
LocalTime sampleTime() {
    LocalTime t;
    t.year = 2025;
    t.month = 3;
    t.day = 7;
    t.hour = 4;
    t.minute = 5;
    t.second = 9;
    t.nanos = 42000000;
    t.offsetSeconds = 3600;
    return t;
}

TEST(DateTexts, Forms) {
    const LocalTime t = sampleTime();
    EXPECT_EQ(dateText(t), "2025-03-07");
    EXPECT_EQ(dateTimeText(t), "2025-03-07 04:05:09");
    EXPECT_EQ(timeOfDayText(t), "04:05:09");
    EXPECT_EQ(compactDateTimeText(t), "20250307-040509");
}

TEST(Rfc3339, FractionAndOffset) {
    struct Case {
        std::int64_t nanos;
        int offset;
        bool fraction;
        const char* text;
    } const cases[] = {
        {42000000, 3600, true, "2025-03-07T04:05:09.042+01:00"},
        {42000000, 3600, false, "2025-03-07T04:05:09+01:00"},
        {0, 3600, true, "2025-03-07T04:05:09+01:00"},
        {500000000, 0, true, "2025-03-07T04:05:09.5Z"},
        {123456789, 0, true, "2025-03-07T04:05:09.123456789Z"},
        {1, 0, true, "2025-03-07T04:05:09.000000001Z"},
        {0, 0, false, "2025-03-07T04:05:09Z"},
        {0, -(5 * 3600 + 30 * 60), false, "2025-03-07T04:05:09-05:30"},
        {0, 7200, false, "2025-03-07T04:05:09+02:00"},
        {0, 20 * 60 + 15, false, "2025-03-07T04:05:09+00:20"},  // seconds of an offset dropped
    };
    for (const auto& c : cases) {
        LocalTime t = sampleTime();
        t.nanos = c.nanos;
        // The clock reading in the expected texts stays 04:05:09 whatever the offset: a LocalTime
        // already holds local time, and the writers append the offset without shifting anything.
        t.offsetSeconds = c.offset;
        EXPECT_EQ(rfc3339(t, c.fraction), c.text);
    }
    EXPECT_EQ(kZeroTimeText, "0001-01-01T00:00:00Z");
}

TEST(ParseRfc3339, ReadsWhatTheWritersWriteAndNothingElse) {
    namespace c = std::chrono;
    // 2025-03-07T04:05:09 local at the offset, and the fraction.
    const auto at = [](int offsetMinutes, std::int64_t nanos) {
        // The expected instant comes from calendar arithmetic, not from the parser. An offset of
        // -330 minutes makes 04:05:09 local into 09:35:09 UTC.
        const auto local = c::sys_days(c::year{2025} / 3 / 7) + c::hours(4) + c::minutes(5) + c::seconds(9);
        return TimePoint(c::duration_cast<TimePoint::duration>((local - c::minutes(offsetMinutes)).time_since_epoch() +
                                                               c::nanoseconds(nanos)));
    };
    const struct {
        const char* text;
        int offsetMinutes;
        std::int64_t nanos;
    } good[] = {
        {"2025-03-07T04:05:09.042+01:00", 60, 42000000}, {"2025-03-07T04:05:09+01:00", 60, 0},
        {"2025-03-07T04:05:09.5Z", 0, 500000000},        {"2025-03-07T04:05:09.123456789Z", 0, 123456789},
        {"2025-03-07T04:05:09.1234567891Z", 0, 123456789}, {"2025-03-07T04:05:09-05:30", -330, 0},
    };
    // An optional equals a plain value only when it holds one, so a refused text fails here too.
    // The row with ten fractional digits shows that the tenth is dropped.
    for (const auto& g : good) EXPECT_EQ(parseRfc3339(g.text), at(g.offsetMinutes, g.nanos)) << g.text;
    // The refused texts lack the time or the zone, name a day or an hour that does not exist, have
    // a dot without digits, an offset without its colon or a blank for the 'T', or carry something
    // after the zone.
    for (const char* bad : {"", "2025-03-07", "2025-03-07T04:05:09", "2025-02-30T04:05:09Z", "2025-03-07T24:05:09Z",
                            "2025-03-07T04:05:09.Z", "2025-03-07T04:05:09+0100", "2025-03-07 04:05:09Z",
                            "2025-03-07T04:05:09Zjunk", "2025-03-07T04:05:09+01:00 "})
        EXPECT_FALSE(parseRfc3339(bad)) << bad;
}

// 999999999 ns must give .999 and 1500000 ns .001, which rounding would turn into the next second
// and .002. A zero offset must read "+00:00".
TEST(Rfc3339Millis, ThreeDigitsAndNeverZ) {
    struct Case {
        std::int64_t nanos;
        int offset;
        const char* text;
    } const cases[] = {
        {42000000, 3600, "2025-03-07T04:05:09.042+01:00"},
        {0, 0, "2025-03-07T04:05:09.000+00:00"},
        {999999999, -3600, "2025-03-07T04:05:09.999-01:00"},
        {1500000, 19800, "2025-03-07T04:05:09.001+05:30"},
    };
    for (const auto& c : cases) {
        LocalTime t = sampleTime();
        t.nanos = c.nanos;
        t.offsetSeconds = c.offset;
        EXPECT_EQ(rfc3339Millis(t), c.text);
    }
}

// "+/+/" reaches the last two values of the alphabet, 62 and 63. Among the refused rows, "TWF" and
// "TQ=" end inside a group, "T===" pads three places, and "TW Fu" shows that a blank is not
// skipped as line breaks are.
TEST(DecodeBase64, StandardPaddedAlphabet) {
    struct Case {
        const char* in;
        std::optional<std::string> out;
    } const cases[] = {
        {"", ""},
        {"TWFu", "Man"},
        {"TWE=", "Ma"},
        {"TQ==", "M"},
        {"TWFu\r\nTWE=\n", "ManMa"},
        {"+/+/", "\xFB\xFF\xBF"},
        {"TR==", "M"},  // unused low bits are tolerated
        {"TWF", std::nullopt},
        {"TQ=", std::nullopt},
        {"T===", std::nullopt},
        {"TQ=a", std::nullopt},
        {"TWFu!", std::nullopt},
        {"TQ==TQ==", std::nullopt},
        {"=QQQ", std::nullopt},
        {"TW Fu", std::nullopt},
        {"-_-_", std::nullopt},  // URL alphabet is not accepted
    };
    for (const auto& c : cases) EXPECT_EQ(decodeBase64(c.in), c.out) << c.in;
}

TEST(TrimSpace, UnicodeWhiteSpace) {
    const char* spaces[] = {"\t",           "\n",           "\v",           "\f",
                            "\r",           " ",            "\xC2\x85",     "\xC2\xA0",
                            "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x8A", "\xE2\x80\xA8",
                            "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (const char* s : spaces) {
        // One space in front and two behind, so trimming at the end has to repeat; the blank
        // between x and y must stay.
        const std::string text = std::string(s) + "x y" + s + s;
        EXPECT_EQ(trimSpace(text), "x y") << text;
        // Text of nothing but white space is used up from the front, and the search from the end
        // then has nothing to do.
        EXPECT_EQ(trimSpace(s), "");
    }
    // The lone bytes 0xA0 and 0xC2 are the two halves of a no-break space; apart they are no
    // character, so they stay.
    const char* kept[] = {"\xE2\x80\x8B",  // zero width space
                          "\xE1\xA0\x8E",  // Mongolian vowel separator
                          "\xEF\xBB\xBF",  // byte order mark
                          "\xA0", "\xC2", "x"};
    for (const char* s : kept) {
        // The view points into a temporary string, which lives until the comparison is done; it
        // could not be kept for a later statement.
        EXPECT_EQ(trimSpace(std::string(" ") + s + " "), s);
    }
    EXPECT_EQ(trimSpace(""), "");
    EXPECT_EQ(trimSpace("\xD0\x95 "), "\xD0\x95");
}

// Accepted and refused rows meet at the limits: "\xF4\x8F\xBF\xBF" is U+10FFFF, and
// "\xF4\x90\x80\x80" would be the next code point. "\xED\xA0\x80" would be the surrogate U+D800,
// and the last two rows are cut short or broken in the third byte.
TEST(DecodeUtf8, WellFormedSequencesOnly) {
    struct Case {
        std::string in;
        char32_t code;
        std::size_t length;
    } const cases[] = {
        {"A", U'A', 1},
        {"\xD0\x95", 0x415, 2},
        {"\xE2\x80\xA8", 0x2028, 3},
        {"\xF0\x9F\x98\x80", 0x1F600, 4},
        {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
        {"", 0, 0},
        {"\x80", 0, 0},
        {"\xC0\x80", 0, 0},
        {"\xC1\xBF", 0, 0},
        {"\xE0\x80\x80", 0, 0},
        {"\xED\xA0\x80", 0, 0},
        {"\xF0\x80\x80\x80", 0, 0},
        {"\xF4\x90\x80\x80", 0, 0},
        {"\xF5\x80\x80\x80", 0, 0},
        {"\xE2\x80", 0, 0},
        {"\xE2\x80x", 0, 0},
    };
    for (const auto& c : cases) {
        const Utf8Char u = decodeUtf8(c.in);
        EXPECT_EQ(u.length, c.length) << c.in;
        // Length 0 already says that there is no character, so the code is compared only for
        // accepted input.
        if (c.length != 0) {
            EXPECT_EQ(u.code, c.code) << c.in;
        }
    }
}

TEST(Clipped, ShortTextWholeLongTextCutAtACharacterWithItsSize) {
    const std::string limit(kShownTextLimit, 'a');
    EXPECT_EQ(clipped(""), "");
    // Exactly the limit is still shown whole; one byte more brings the cut and the note.
    EXPECT_EQ(clipped(limit), limit);
    EXPECT_EQ(clipped(limit + "b"), limit + "... (4097 bytes in all)");
    // A two-byte character across the cut is left out whole, never halved.
    const std::string across = std::string(kShownTextLimit - 1, 'a') + "\xc4\x8d" + "tail";
    // The note gives the size of the whole text, 4095 + 2 + 4 = 4101 bytes, not of the part shown.
    EXPECT_EQ(clipped(across), std::string(kShownTextLimit - 1, 'a') + "... (4101 bytes in all)");
}

TEST(QuotedExcerpt, AtMostFortyCharactersWithControlsAndStrayBytesEscaped) {
    // The rows of 39, 40 and 41 letters test the limit: 40 characters get no dots, and a two-byte
    // letter or an escaped control character takes one place, so only the first of the two at the
    // end is shown.
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"", "\"\""},
        {"1,20", "\"1,20\""},
        {"\u010Cevapi \u20AC", "\"\u010Cevapi \u20AC\""},         // letters of any script as they are
        {"a\tb\r\x01\x7F", "\"a\\x09b\\x0D\\x01\\x7F\""},          // C0 controls and DEL
        {"\u0085x", "\"\\xC2\\x85x\""},                            // a C1 control, byte by byte
        {"C:\\x", "\"C:\\x5Cx\""},                                 // the backslash is escaped too
        {"\xFF\xC4 \xE2\x82", "\"\\xFF\\xC4 \\xE2\\x82\""},        // bytes that begin no character
        {std::string(40, 'a'), "\"" + std::string(40, 'a') + "\""},
        {std::string(41, 'a'), "\"" + std::string(40, 'a') + "\"..."},
        {std::string(39, 'a') + "\u017D\u017D", "\"" + std::string(39, 'a') + "\u017D\"..."},
        {std::string(39, 'a') + "\x01\x01", "\"" + std::string(39, 'a') + "\\x01\"..."},
    };
    for (const auto& c : cases) EXPECT_EQ(quotedExcerpt(c.text), c.shown) << c.text;
}

}  // namespace
}  // namespace kvx
