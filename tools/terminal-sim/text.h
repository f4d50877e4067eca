// Small text helpers of the stand-in terminal: UTF-8 decoding, column widths for the
// fixed-width receipt, HTML escaping.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace termsim {

/// The code points of UTF-8 text; a byte that starts no valid sequence gives U+FFFD.
std::u32string decodeUtf8(std::string_view text);

/// Columns the text takes on the receipt: one per code point.
std::size_t displayWidth(std::string_view text);

/// `text` cut to at most `columns` code points.
std::string truncateColumns(std::string_view text, std::size_t columns);

/// `left`, spaces, then `right` so that the line is `width` columns wide (at least one
/// space between them).
std::string spread(std::string_view left, std::string_view right, std::size_t width);

/// The text centred in `width` columns, padded with `fill` on both sides.
std::string centre(std::string_view text, std::size_t width, char fill);

/// Lines without their line breaks; a final line break gives no empty last line.
std::vector<std::string> splitLines(std::string_view text);

/// & < > " ' as character references.
std::string htmlEscape(std::string_view text);

}  // namespace termsim
