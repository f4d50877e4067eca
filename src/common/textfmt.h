// Text forms shared by log lines, reason files and JSON: durations and lists as the
// messages print them, local date/time stamps, RFC 3339 times, base64, UTF-8 trimming.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/localtime.h"

namespace kvx {

/// "1s", "2s", "1m0s", "1m30s", "1h0m0s", "0s", "-2s", "1.5s", "500ms".
std::string formatDuration(std::chrono::nanoseconds d);

/// "[a b c]"; an empty list gives "[]".
std::string formatList(const std::vector<std::string>& items);

/// "YYYY-MM-DD" (dated directories).
std::string dateText(const LocalTime& t);
/// True for a name of the form dateText gives ("YYYY-MM-DD"): the dated folders.
bool isDateText(std::string_view name);
/// "YYYY-MM-DD HH:MM:SS" (template header).
std::string dateTimeText(const LocalTime& t);
/// "HH:MM:SS".
std::string timeOfDayText(const LocalTime& t);
/// "YYYYMMDD-HHMMSS" (dry-run invoice numbers).
std::string compactDateTimeText(const LocalTime& t);

/// RFC 3339 with the local offset and "Z" for a zero offset. With `fraction`, as many
/// fractional digits as needed (none for whole seconds); without, to the second.
std::string rfc3339(const LocalTime& t, bool fraction);
/// The time an RFC 3339 text names, in the forms rfc3339 and rfc3339Millis write
/// ("2025-03-07T14:05:09.042+01:00": any number of fractional digits, of which nine count;
/// "Z" or an offset with a colon); nothing for any other text.
std::optional<TimePoint> parseRfc3339(std::string_view text);
/// RFC 3339 for the zero time of status.json: "0001-01-01T00:00:00Z".
inline constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";
/// "2025-03-07T14:05:09.042+01:00": milliseconds and an offset that is never "Z".
std::string rfc3339Millis(const LocalTime& t);

/// Standard base64 (RFC 4648, padded); line breaks are ignored. Nothing on bad input.
std::optional<std::string> decodeBase64(std::string_view text);

/// Terminal text shown in log lines, status.json and reason files is cut to this size.
inline constexpr std::size_t kShownTextLimit = 4096;

/// The text as it is when it has at most kShownTextLimit bytes; otherwise its first
/// kShownTextLimit bytes (never half a UTF-8 character) and "... (N bytes in all)".
std::string clipped(std::string_view text);

/// A text from an input file as a reason shows it: between double quotes, at most
/// `maxChars` characters (then "..." after the closing quote); control characters, the
/// backslash and bytes that begin no well-formed UTF-8 character as \xNN, byte by byte.
std::string quotedExcerpt(std::string_view text, std::size_t maxChars = 40);

/// Removes Unicode white space (as Unicode defines it) at both ends of UTF-8 text.
std::string_view trimSpace(std::string_view s);

/// One character read from UTF-8 text: its code point and its length in bytes.
struct Utf8Char {
    char32_t code = 0;
    std::size_t length = 0;
};
/// The well-formed UTF-8 sequence at the start of `s`; length 0 when `s` is empty or starts
/// with a byte that begins no complete, well-formed sequence (overlong forms and surrogates
/// included).
Utf8Char decodeUtf8(std::string_view s);

}  // namespace kvx
