/*
 * Turns durations, calendar times, lists and outside text into the strings that messages show, and
 * reads RFC 3339 times and base64 back. No state is kept between calls, so their order does not
 * matter. The RFC 3339 writers share dateAndTime and appendOffset, and their optional fraction
 * uses the same appendFraction as formatDuration. decodeUtf8 decides what counts as a well-formed
 * character; quotedExcerpt and trimSpace walk their text through it. The parsers answer bad input
 * with nullopt, and trimSpace returns a view into its argument, so that text must outlive the
 * result.
 */
#include "common/textfmt.h"

#include <cstdint>

#include <fmt/format.h>

#include "common/ascii.h"

namespace kvx {

namespace {

// Writes `frac` as `digits` decimal places without the trailing zeros, dot included;
// nothing when the fraction is zero.
void appendFraction(std::string& out, std::uint64_t frac, int digits) {
    if (frac == 0) return;
    std::string text(static_cast<std::size_t>(digits), '0');
    // Filled from the right, so that leading zeros survive: 42000000 with nine digits becomes
    // "042000000", and cutting the trailing zeros leaves "042".
    for (int i = digits - 1; i >= 0; --i) {
        text[static_cast<std::size_t>(i)] = static_cast<char>('0' + frac % 10);
        frac /= 10;
    }
    while (!text.empty() && text.back() == '0') text.pop_back();
    out += '.';
    out += text;
}

// "+01:00", "-05:30" or, when `zulu` allows it and the offset is zero, "Z". Seconds of an
// offset are dropped, as RFC 3339 has no place for them.
void appendOffset(std::string& out, int offsetSeconds, bool zulu) {
    if (zulu && offsetSeconds == 0) {
        out += 'Z';
        return;
    }
    // Division truncates toward zero and the sign is taken from the minutes: -19800 seconds become
    // -330 and print as "-05:30", while -30 seconds become 0 and print as "+00:00", never
    // "-00:00".
    int minutes = offsetSeconds / 60;
    char sign = '+';
    if (minutes < 0) {
        sign = '-';
        minutes = -minutes;
    }
    out += fmt::format("{}{:02}:{:02}", sign, minutes / 60, minutes % 60);
}

std::string dateAndTime(const LocalTime& t) {
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour,
                       t.minute, t.second);
}

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The range ends at U+200A on purpose: the zero width space U+200B and the byte order mark U+FEFF
// are not white space, so trimSpace keeps them.
bool isUnicodeSpace(char32_t c) {
    switch (c) {
        case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
        case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Length of the white-space character that ends `s`, 0 if `s` does not end with one.
std::size_t trailingSpaceLength(std::string_view s) {
    // A UTF-8 character is at most four bytes: try each start that could end exactly at the end.
    for (std::size_t len = 1; len <= 4 && len <= s.size(); ++len) {
        // The decoded character must fill the whole suffix. For "\xE2\x80\xA8" the suffixes of one
        // and two bytes start with continuation bytes and decode to length 0; the suffix of three
        // gives U+2028.
        const Utf8Char c = decodeUtf8(s.substr(s.size() - len));
        if (c.length == len) return isUnicodeSpace(c.code) ? len : 0;
    }
    return 0;
}

// Gives -1 for '=' as well, so decodeBase64 has to handle padding before it asks here.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (ascii::isDigit(c)) return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
    const std::int64_t count = d.count();
    // Unsigned magnitude, so that the most negative value still has one.
    std::uint64_t u = count < 0 ? 0 - static_cast<std::uint64_t>(count)
                                : static_cast<std::uint64_t>(count);
    std::string out = count < 0 ? "-" : "";
    constexpr std::uint64_t kSecond = 1000000000;
    // Zero is settled first, as the branch below would print it as "0ns".
    if (u == 0) return "0s";
    if (u < kSecond) {
        // Below a second the largest unit that keeps a whole part is used, with a fraction.
        if (u < 1000) return out + std::to_string(u) + "ns";
        const bool micro = u < 1000000;
        const std::uint64_t unit = micro ? 1000 : 1000000;
        out += std::to_string(u / unit);
        // The digit count must match the unit's power of ten: 1001 ns leave 1 of 1000, written as
        // "001", which gives "1.001" and not "1.1".
        appendFraction(out, u % unit, micro ? 3 : 6);
        out += micro ? "\u00b5s" : "ms";
        return out;
    }
    const std::uint64_t seconds = u / kSecond;
    const std::uint64_t hours = seconds / 3600;
    const std::uint64_t minutes = seconds / 60 % 60;
    if (hours > 0) out += std::to_string(hours) + "h";
    // Once there are hours the minutes are written even when zero, so 3600 seconds give "1h0m0s".
    // Hours are the largest unit: 100 hours stay "100h0m0s".
    if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
    out += std::to_string(seconds % 60);
    appendFraction(out, u % kSecond, 9);
    out += 's';
    return out;
}

std::string clipped(std::string_view text) {
    if (text.size() <= kShownTextLimit) return std::string(text);
    // text[cut] is the first byte left out, and it exists because the text is longer than the
    // limit. When it is a continuation byte, the cut would split a character: with a two-byte
    // character at 4095 and 4096 the cut moves back to 4095. The size note comes on top of the
    // limit.
    std::size_t cut = kShownTextLimit;
    // Back to the first byte of a character: continuation bytes are 10xxxxxx.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return fmt::format("{}... ({} bytes in all)", text.substr(0, cut), text.size());
}

std::string quotedExcerpt(std::string_view text, std::size_t maxChars) {
    std::string out = "\"";
    const auto escape = [&](std::string_view bytes) {
        for (char b : bytes) out += fmt::format("\\x{:02X}", static_cast<unsigned char>(b));
    };
    std::size_t shown = 0;
    while (!text.empty() && shown < maxChars) {
        const Utf8Char c = decodeUtf8(text);
        // A byte that begins no character is taken alone, so the loop moves on by at least one
        // byte and can pick up the next good character.
        const std::size_t len = c.length == 0 ? 1 : c.length;
        // C0 and C1 controls, DEL, and the backslash that starts the escapes.
        const bool plain = c.length > 0 && c.code >= 0x20 && c.code != 0x7F && c.code != '\\' &&
                           !(c.code >= 0x80 && c.code < 0xA0);
        if (plain) out.append(text.substr(0, len));
        else escape(text.substr(0, len));
        text.remove_prefix(len);
        // Counts characters of the input, not of the output: an escaped control character counts
        // once, though it prints as four or more.
        ++shown;
    }
    out += '"';
    if (!text.empty()) out += "...";
    return out;
}

// Items are neither quoted nor escaped, so an item with a blank looks like two; the result is for
// reading, not for splitting again.
std::string formatList(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ' ';
        out += items[i];
    }
    out += ']';
    return out;
}

std::string dateText(const LocalTime& t) {
    return fmt::format("{:04}-{:02}-{:02}", t.year, t.month, t.day);
}

// Checks the shape only, not the calendar: "2025-99-99" passes too.
bool isDateText(std::string_view name) {
    if (name.size() != 10) return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if ((i == 4 || i == 7) ? name[i] != '-' : !ascii::isDigit(name[i])) return false;
    return true;
}

// The offset is not part of the text, so two of these can be compared only when both were taken at
// the same offset.
std::string dateTimeText(const LocalTime& t) {
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour,
                       t.minute, t.second);
}

std::string timeOfDayText(const LocalTime& t) {
    return fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
}

std::string compactDateTimeText(const LocalTime& t) {
    return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", t.year, t.month, t.day, t.hour,
                       t.minute, t.second);
}

std::string rfc3339(const LocalTime& t, bool fraction) {
    std::string out = dateAndTime(t);
    if (fraction && t.nanos > 0) appendFraction(out, static_cast<std::uint64_t>(t.nanos), 9);
    appendOffset(out, t.offsetSeconds, true);
    return out;
}

std::optional<TimePoint> parseRfc3339(std::string_view s) {
    const auto number = [&](std::size_t at, std::size_t n) -> std::optional<int> {
        if (at + n > s.size()) return std::nullopt;
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (!ascii::isDigit(s[i])) return std::nullopt;
            v = v * 10 + (s[i] - '0');
        }
        return v;
    };
    const auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
    const auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    // The order matters: a second read at position 17 proves that there are at least 19 bytes, so
    // the separators can then be indexed. A leap second (60) is refused.
    if (!year || !month || !day || !hour || !minute || !second || s[4] != '-' || s[7] != '-' || s[10] != 'T' ||
        s[13] != ':' || s[16] != ':' || *hour > 23 || *minute > 59 || *second > 59)
        return std::nullopt;
    namespace c = std::chrono;
    const c::year_month_day date{c::year{*year}, c::month{static_cast<unsigned>(*month)},
                                 c::day{static_cast<unsigned>(*day)}};
    // Catches days that the month lacks, such as 2025-02-30.
    if (!date.ok()) return std::nullopt;
    std::size_t at = 19;
    std::int64_t nanos = 0;
    if (at < s.size() && s[at] == '.') {
        const std::size_t start = ++at;
        for (; at < s.size() && ascii::isDigit(s[at]); ++at)
            if (at - start < 9) nanos = nanos * 10 + (s[at] - '0');
        if (at == start) return std::nullopt;
        // Scales a short fraction to nanoseconds: ".5" reads as 5 and is multiplied by ten eight
        // times, giving 500000000. Digits after the ninth are skipped above, not rounded.
        for (std::size_t n = at - start; n < 9; ++n) nanos *= 10;
    }
    const std::string_view zone = s.substr(at);
    int offsetMinutes = 0;
    if (zone != "Z") {
        // number indexes s, hence the positions relative to at, and gives nothing past the end.
        // The size is tested before zone is indexed, which covers a missing zone and also refuses
        // text after the offset.
        const auto oh = number(at + 1, 2), om = number(at + 4, 2);
        if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' || !oh || !om || *oh > 23 ||
            *om > 59)
            return std::nullopt;
        offsetMinutes = (zone[0] == '-' ? -1 : 1) * (*oh * 60 + *om);
    }
    const auto local = c::sys_days(date) + c::hours(*hour) + c::minutes(*minute) + c::seconds(*second);
    // The offset is subtracted to get from local time to UTC: 04:05:09+01:00 is 03:05:09 UTC, and
    // 04:05:09-05:30 is 09:35:09 UTC.
    return TimePoint(c::duration_cast<TimePoint::duration>((local - c::minutes(offsetMinutes)).time_since_epoch() +
                                                           c::nanoseconds(nanos)));
}

std::string rfc3339Millis(const LocalTime& t) {
    std::string out = dateAndTime(t);
    // Milliseconds are cut off, not rounded, so that a stamp never moves into the next second.
    out += fmt::format(".{:03}", t.nanos / 1000000);
    appendOffset(out, t.offsetSeconds, false);
    return out;
}

std::optional<std::string> decodeBase64(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    int quantum[4];
    int have = 0;     // characters of the current group of four
    int padding = 0;  // '=' seen in the current group
    bool finished = false;  // a padded group ended the data
    for (const char c : text) {
        if (c == '\r' || c == '\n') continue;
        // After a padded group only line breaks may follow, so two joined encodings such as
        // "TQ==TQ==" are refused.
        if (finished) return std::nullopt;
        if (c == '=') {
            // Padding may only fill the last one or two places of a group.
            if (have < 2) return std::nullopt;
            ++padding;
            ++have;
        } else {
            const int v = base64Value(c);
            // Data after '=' within a group is refused, as in "TQ=a".
            if (v < 0 || padding > 0) return std::nullopt;
            quantum[have++] = v;
        }
        if (have < 4) continue;
        // Padded places were not written for this group, so zeros stand in for them. "TWE=" has
        // the values 19, 22 and 4, which make 0x4D6100; with one '=' the first two bytes, "Ma",
        // are put out.
        const std::uint32_t bits = static_cast<std::uint32_t>(quantum[0]) << 18 |
                                   static_cast<std::uint32_t>(quantum[1]) << 12 |
                                   static_cast<std::uint32_t>(padding < 2 ? quantum[2] : 0) << 6 |
                                   static_cast<std::uint32_t>(padding < 1 ? quantum[3] : 0);
        out += static_cast<char>(bits >> 16 & 0xFF);
        if (padding < 2) out += static_cast<char>(bits >> 8 & 0xFF);
        if (padding < 1) out += static_cast<char>(bits & 0xFF);
        finished = padding > 0;
        have = 0;
        padding = 0;
    }
    // An unfinished group such as "TWF" is an error; empty input ends here with an empty string.
    if (have != 0) return std::nullopt;
    return out;
}

Utf8Char decodeUtf8(std::string_view s) {
    if (s.empty()) return {};
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return {b0, 1};
    std::size_t len;
    char32_t code;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        code = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        code = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        code = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;  // no overlong forms
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        // What remains are continuation bytes, 0xC0 and 0xC1, which could begin only overlong
        // forms, and 0xF5 upwards, which would lie above U+10FFFF.
        return {};
    }
    // Must come before s[1] is read; a sequence cut off by the end of the text counts as
    // malformed.
    if (s.size() < len) return {};
    const auto b1 = static_cast<unsigned char>(s[1]);
    if (b1 < lo || b1 > hi) return {};
    code = code << 6 | (b1 & 0x3F);
    for (std::size_t i = 2; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (!isContinuation(b)) return {};
        // Each continuation byte adds six bits: "\xE2\x80\xA8" goes from 0x02 to 0x80 and then to
        // 0x2028.
        code = code << 6 | (b & 0x3F);
    }
    return {code, len};
}

std::string_view trimSpace(std::string_view s) {
    while (!s.empty()) {
        const Utf8Char c = decodeUtf8(s);
        if (c.length == 0 || !isUnicodeSpace(c.code)) break;
        s.remove_prefix(c.length);
    }
    while (!s.empty()) {
        // Whole characters are judged, not single bytes: "\xC3\xA0" is a letter although its last
        // byte equals the code of the no-break space.
        const std::size_t len = trailingSpaceLength(s);
        if (len == 0) break;
        s.remove_suffix(len);
    }
    return s;
}

}  // namespace kvx
