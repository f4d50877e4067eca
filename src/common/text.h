// Byte-wise searches in text that std::string_view lacks in C++20.
#pragma once

#include <string_view>

namespace kvx {

/// True when `part` occurs in `text` (byte for byte; an empty part always does).
constexpr bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

}  // namespace kvx
