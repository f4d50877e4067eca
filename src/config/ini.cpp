#include "config/ini.h"

#include <cstddef>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/textfmt.h"

namespace kvx::ini {

namespace {

// Splits the text into lines at line feeds. A carriage return before a line feed stays
// in the line: it is white space and goes with trimming. Only the final line may lack
// its line feed; an empty last piece after a final line feed is not a line.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t lf = text.find('\n', start);
        if (lf == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, lf - start));
        start = lf + 1;
    }
    return lines;
}

std::string_view skipByteOrderMark(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) return text.substr(3);
    if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF")) return text.substr(2);
    return text;
}

// A line of a multi-line value without the carriage return of a CRLF line end, so that
// a file saved with Windows line ends gives the same value as one with plain line feeds.
std::string_view withoutCarriageReturn(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// Drops one pair of matching quotes around the whole value, but only when the quote
// character does not occur inside it as well.
std::string_view stripMatchingQuotes(std::string_view v) {
    if (v.size() < 2) return v;
    char q = v.front();
    if ((q != '"' && q != '\'') || v.back() != q) return v;
    std::string_view inner = v.substr(1, v.size() - 2);
    if (inner.find(q) != std::string_view::npos) return v;
    return inner;
}

class Reader {
public:
    explicit Reader(std::string_view text) : lines_(splitLines(skipByteOrderMark(text))) {}

    Expected<File> run() {
        File file;
        Section* section = &file[""];
        while (next_ < lines_.size()) {
            std::string_view line = trimSpace(lines_[next_++]);
            if (line.empty() || line.front() == ';' || line.front() == '#') continue;

            if (line.front() == '[') {
                std::size_t close = line.rfind(']');
                if (close != std::string_view::npos) {
                    std::string_view name = line.substr(1, close - 1);
                    if (name.empty()) {
                        return Error("error creating new section: empty section name");
                    }
                    section = &file[std::string(name)];
                    continue;
                }
                // "[=Č" maps the bracket character itself: a key line, not a broken header.
                if (line.find_first_of("=:") == std::string_view::npos) {
                    return Error(fmt::format("unclosed section: {}", line));
                }
            }

            auto entry = readKeyLine(line);
            if (!entry) return entry.error();
            (*section)[std::move(entry->first)] = std::move(entry->second);
        }
        return file;
    }

private:
    Expected<std::pair<std::string, std::string>> readKeyLine(std::string_view line) {
        std::string_view key;
        std::size_t delim;
        char q = line.front();
        if (q == '"' || q == '`') {
            std::size_t close = line.find(q, 1);
            if (close == std::string_view::npos) {
                return Error(fmt::format("missing closing key quote: {}", line));
            }
            key = line.substr(1, close - 1);
            delim = line.find_first_of("=:", close + 1);
        } else {
            delim = line.find_first_of("=:");
            if (delim != std::string_view::npos) key = trimSpace(line.substr(0, delim));
        }
        if (delim == std::string_view::npos) {
            return Error(fmt::format("key-value delimiter not found: {}", line));
        }
        auto value = readValue(line, trimSpace(line.substr(delim + 1)));
        if (!value) return value.error();
        return std::pair{std::string(key), std::move(*value)};
    }

    Expected<std::string> readValue(std::string_view line, std::string_view v) {
        if (!v.empty() && v.front() == '`') return readBackquoted(line, v);

        if (!v.empty() && v.back() == '\\') return readContinued(v);

        std::size_t comment = v.find_first_of(";#");
        if (comment != std::string_view::npos) v = trimSpace(v.substr(0, comment));
        return std::string(stripMatchingQuotes(v));
    }

    // A backquoted value is literal: no comment cutting, and it may span lines until
    // the line holding the closing backquote.
    Expected<std::string> readBackquoted(std::string_view line, std::string_view v) {
        std::size_t close = v.rfind('`');
        if (close > 0) return std::string(v.substr(1, close - 1));

        std::string value(v.substr(1));
        while (next_ < lines_.size()) {
            std::string_view more = withoutCarriageReturn(lines_[next_++]);
            value += '\n';
            std::size_t end = more.rfind('`');
            if (end != std::string_view::npos) {
                value += more.substr(0, end);
                return value;
            }
            value += more;
        }
        // Without this error, one stray backquote would swallow the rest of the file.
        return Error(fmt::format("missing closing value quote: {}", line));
    }

    // A trailing backslash joins the next line; an empty line (or the end of the file)
    // ends the joining, so that a path ending in a backslash can stand before one.
    std::string readContinued(std::string_view v) {
        std::string value(v);
        while (!value.empty() && value.back() == '\\') {
            value.pop_back();
            if (next_ >= lines_.size()) break;
            std::string_view more = trimSpace(lines_[next_++]);
            if (more.empty()) break;
            value += more;
        }
        return value;
    }

    std::vector<std::string_view> lines_;
    std::size_t next_ = 0;
};

}  // namespace

Expected<File> parse(std::string_view text) { return Reader(text).run(); }

}  // namespace kvx::ini
