/*
 * Lays out text for receipts of fixed width and escapes it for HTML. Widths are counted in code
 * points, not bytes, so that Cyrillic lines up: displayWidth() decodes the UTF-8, and spread() and
 * centre() pad by its result. One code point counts as one column.
 */
#include "text.h"

namespace termsim {

std::u32string decodeUtf8(std::string_view s) {
    std::u32string out;
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        int len = 0;
        char32_t cp = 0;
        if (c < 0x80) {
            len = 1;
            cp = c;
        } else if ((c & 0xe0) == 0xc0) {
            len = 2;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            len = 3;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            len = 4;
            cp = c & 0x07;
        }
        // Fails on a byte that can't start a sequence and on a sequence that runs past the end of
        // the text.
        bool ok = len > 0 && i + static_cast<std::size_t>(len) <= s.size();
        for (int k = 1; ok && k < len; ++k) {
            const unsigned char cc = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
            if ((cc & 0xc0) != 0x80) ok = false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        // Replaces one byte and tries again at the next, so a valid character right after a broken
        // one isn't lost.
        if (!ok) {
            out += U'\uFFFD';
            ++i;
            continue;
        }
        out += cp;
        i += static_cast<std::size_t>(len);
    }
    return out;
}

std::size_t displayWidth(std::string_view text) { return decodeUtf8(text).size(); }

// Steps over whole characters, continuation bytes included, so the cut never splits one: three
// columns of Cyrillic are six bytes.
std::string truncateColumns(std::string_view text, std::size_t columns) {
    std::size_t cols = 0, i = 0;
    while (i < text.size() && cols < columns) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) ++i;
        ++cols;
    }
    return std::string(text.substr(0, i));
}

std::string spread(std::string_view left, std::string_view right, std::size_t width) {
    const std::size_t used = displayWidth(left) + displayWidth(right);
    std::string line(left);
    // At least one space stays between the two sides, even if the line then grows wider than
    // asked.
    line.append(used < width ? width - used : 1, ' ');
    line.append(right);
    return line;
}

std::string centre(std::string_view text, std::size_t width, char fill) {
    const std::size_t w = displayWidth(text);
    if (w >= width) return std::string(text);
    // An odd column goes to the right: 5 columns in 10 get 2 before and 3 after.
    const std::size_t left = (width - w) / 2;
    std::string line(left, fill);
    line.append(text);
    line.append(width - w - left, fill);
    return line;
}

std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    // A final line break adds no empty line, but blank lines inside stay: "a\n\nb\r\n" gives "a",
    // "" and "b".
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = text.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        pos = nl + 1;
    }
    return lines;
}

std::string htmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace termsim
