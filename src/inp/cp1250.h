// Windows-1250 (the Central European Windows code page) to UTF-8, for INP files written
// by front ends that still save in the old ANSI code page.
#pragma once

#include <string>
#include <string_view>

namespace kvx {

/// Decodes Windows-1250 bytes to UTF-8. Every byte maps: ASCII stays as it is, the upper
/// half follows the published code page, and the five bytes the code page leaves
/// unassigned (0x81, 0x83, 0x88, 0x90, 0x98) become U+FFFD. Never fails.
std::string decodeWindows1250(std::string_view bytes);

}  // namespace kvx
