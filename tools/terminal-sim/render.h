// Receipt renderings of the stand-in terminal: a PNG picture, a one-page PDF and an
// HTML page made from the receipt text, plus the checksums and base64 they need.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace termsim {

/// CRC-32 as PNG chunks use it (polynomial 0xEDB88320, initial and final inversion).
std::uint32_t crc32(std::string_view data);

/// Adler-32 as the zlib stream trailer uses it.
std::uint32_t adler32(std::string_view data);

/// A zlib stream holding `data` in stored (uncompressed) deflate blocks.
std::string zlibStored(std::string_view data);

/// Standard base64 (RFC 4648 alphabet, padded, no line breaks).
std::string base64(std::string_view data);

/// A 1-bit grayscale PNG: each receipt character becomes a dark cell, followed by a
/// square pattern derived from `seed` (the invoice number) in place of a QR code.
std::string renderPng(std::string_view journal, std::string_view seed);

/// A one-page PDF showing the receipt in Courier. Characters outside ASCII are
/// transliterated where a Latin form exists and shown as '?' otherwise.
std::string renderPdf(std::string_view journal);

/// An HTML page with the receipt in a <pre> block, the text HTML-escaped.
std::string renderHtml(std::string_view journal, std::string_view title);

}  // namespace termsim
