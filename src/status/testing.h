// Test support for what the log writer wrote.
#pragma once

#include <string>

namespace kvx::testing {

/// The log text with each line's prefix and time stamp removed ("[KVX-Agent] YYYY/MM/DD
/// HH:MM:SS "), one message per line.
inline std::string logMessagesOf(const std::string& text) {
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        const size_t stamp = 12 + 20;  // prefix + "YYYY/MM/DD HH:MM:SS "
        if (line.starts_with("[KVX-Agent] ") && line.size() >= stamp) line = line.substr(stamp);
        out += line;
        out += '\n';
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return out;
}

}  // namespace kvx::testing
