#include "json/read.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/ascii.h"
#include "common/textfmt.h"
#include "json/write.h"

namespace kvx::json {

namespace {


// Deeper documents are refused rather than risking the stack of whoever copies the tree.
constexpr std::size_t kMaxDepth = 10000;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// The value of four hexadecimal digits at `pos`, or -1.
long hex4(std::string_view s, std::size_t pos) {
    if (pos + 4 > s.size()) return -1;
    long v = 0;
    for (std::size_t i = pos; i < pos + 4; ++i) {
        const char c = s[i];
        int d;
        if (ascii::isDigit(c)) d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return -1;
        v = v * 16 + d;
    }
    return v;
}

// Makes the text acceptable to the parser without changing its structure: every byte that
// is not part of well-formed UTF-8 becomes U+FFFD, and so does a \u escape of a surrogate
// that is not half of a proper pair. Answers with such text are read, not refused.
std::string sanitize(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    bool inString = false;
    std::size_t i = 0;
    while (i < in.size()) {
        const auto c = static_cast<unsigned char>(in[i]);
        if (c >= 0x80) {
            const std::size_t len = decodeUtf8(in.substr(i)).length;
            if (len == 0) {
                out += kReplacement;
                ++i;
            } else {
                out.append(in, i, len);
                i += len;
            }
            continue;
        }
        if (inString && c == '\\' && i + 1 < in.size()) {
            if (in[i + 1] == 'u') {
                const long unit = hex4(in, i + 2);
                if (unit >= 0xD800 && unit <= 0xDFFF) {
                    long low = -1;
                    if (unit < 0xDC00 && i + 7 < in.size() && in[i + 6] == '\\' && in[i + 7] == 'u')
                        low = hex4(in, i + 8);
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        out.append(in, i, 12);
                        i += 12;
                    } else {
                        out += "\\ufffd";
                        i += 6;
                    }
                    continue;
                }
            }
            // Copy the escaped character with the backslash, so an escaped quote stays
            // inside the string; anything non-ASCII is left to the check above.
            out += '\\';
            ++i;
            if (static_cast<unsigned char>(in[i]) < 0x80) out += in[i++];
            continue;
        }
        if (c == '"') inString = !inString;
        out += static_cast<char>(c);
        ++i;
    }
    return out;
}

// At most `keep` characters from each end of `s`, joined by "...", never splitting a
// UTF-8 character.
std::string shorten(std::string_view s, std::size_t keep) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < s.size();) {
        starts.push_back(i);
        const std::size_t len = decodeUtf8(s.substr(i)).length;
        i += len == 0 ? 1 : len;
    }
    if (starts.size() <= 2 * keep + 3) return std::string(s);
    return std::string(s.substr(0, starts[keep])) + "..." +
           std::string(s.substr(starts[starts.size() - keep]));
}

// The parser's own message without its "[json.exception...] " tag, and with the token it
// quotes ("last read: '...'") shortened, since that can be most of a long body.
std::string describe(const std::exception& e) {
    std::string_view text = e.what();
    if (text.starts_with("[json.exception.")) {
        const std::size_t end = text.find("] ");
        if (end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    constexpr std::string_view kLastRead = "last read: '";
    const std::size_t from = text.find(kLastRead);
    if (from == std::string_view::npos) return std::string(text);
    const std::size_t tokenStart = from + kLastRead.size();
    std::size_t tokenEnd = text.rfind("'; expected ");
    if (tokenEnd == std::string_view::npos || tokenEnd < tokenStart) tokenEnd = text.rfind('\'');
    if (tokenEnd == std::string_view::npos || tokenEnd < tokenStart) return std::string(text);
    return std::string(text.substr(0, tokenStart)) +
           shorten(text.substr(tokenStart, tokenEnd - tokenStart), 16) +
           std::string(text.substr(tokenEnd));
}

// Builds the tree from the parser's events. Unlike nlohmann's own builder it keeps, for a
// key given twice, the later value at the later place, so that lookups that walk the
// members in order see the members as they came last. With `allDecimal`, every number
// becomes a double.
template <class J>
class TreeBuilder {
public:
    using Int = typename J::number_integer_t;
    using Unsigned = typename J::number_unsigned_t;
    using Float = typename J::number_float_t;
    using String = typename J::string_t;

    explicit TreeBuilder(bool allDecimal) : allDecimal_(allDecimal) {}

    bool null() { return add(J(nullptr)); }
    bool boolean(bool v) { return add(J(v)); }
    bool number_integer(Int v) {
        // Only literals with a minus sign arrive here; a zero was "-0", which is kept as the
        // floating-point -0 because the tree has no negative integer zero.
        if (v == 0) return add(J(Float(-0.0)));
        return add(allDecimal_ ? J(static_cast<Float>(v)) : J(v));
    }
    bool number_unsigned(Unsigned v) {
        return add(allDecimal_ ? J(static_cast<Float>(v)) : J(v));
    }
    bool number_float(Float v, const String&) { return add(J(v)); }
    bool string(String& v) { return add(J(std::move(v))); }
    bool binary(typename J::binary_t&) {
        error_ = "binary values are not JSON";
        return false;
    }
    bool start_object(std::size_t) { return open(true); }
    bool key(String& k) {
        open_.back().key = std::move(k);
        return true;
    }
    bool end_object() {
        Open o = std::move(open_.back());
        open_.pop_back();
        J obj = J::object();
        auto& target = *obj.template get_ptr<typename J::object_t*>();
        for (std::size_t i = 0; i < o.members.size(); ++i) {
            if (!o.live[i]) continue;
            if constexpr (std::is_same_v<J, Value>) {
                // Keys are unique already; append without the map's linear search.
                static_cast<typename J::object_t::Container&>(target).emplace_back(
                    std::move(o.members[i].first), std::move(o.members[i].second));
            } else {
                target.emplace(std::move(o.members[i].first), std::move(o.members[i].second));
            }
        }
        return add(std::move(obj));
    }
    bool start_array(std::size_t) { return open(false); }
    bool end_array() {
        Open o = std::move(open_.back());
        open_.pop_back();
        J arr = J::array();
        *arr.template get_ptr<typename J::array_t*>() = std::move(o.items);
        return add(std::move(arr));
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        error_ = describe(e);
        return false;
    }

    const std::string& error() const { return error_; }
    J take() { return std::move(root_); }

private:
    struct Open {
        bool object = false;
        String key;                                  // key of the member being read
        std::vector<std::pair<String, J>> members;   // objects
        std::vector<bool> live;                      // false for a member given again later
        std::unordered_map<String, std::size_t> index;
        typename J::array_t items;                   // arrays
    };

    bool open(bool object) {
        if (open_.size() >= kMaxDepth) {
            error_ = fmt::format("nesting deeper than {} levels", kMaxDepth);
            return false;
        }
        open_.emplace_back();
        open_.back().object = object;
        return true;
    }

    bool add(J v) {
        if (open_.empty()) {
            root_ = std::move(v);
            return true;
        }
        Open& top = open_.back();
        if (!top.object) {
            top.items.push_back(std::move(v));
            return true;
        }
        const auto [it, fresh] = top.index.try_emplace(top.key, top.members.size());
        if (!fresh) {
            top.live[it->second] = false;
            it->second = top.members.size();
        }
        top.members.emplace_back(std::move(top.key), std::move(v));
        top.live.push_back(true);
        return true;
    }

    bool allDecimal_;
    std::vector<Open> open_;
    J root_;
    std::string error_;
};

template <class J>
Expected<J> parseTree(std::string_view body, bool allDecimal) {
    const std::string text = sanitize(body);
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return Error("unexpected end of JSON input");
    // The parser would skip a byte order mark; JSON has none, so it is refused like any
    // other character before the value.
    if (std::string_view(text).substr(first).starts_with("\xEF\xBB\xBF"))
        return Error("invalid character U+FEFF (byte order mark) before the value");
    try {
        TreeBuilder<J> builder(allDecimal);
        if (!J::sax_parse(text, &builder, J::input_format_t::json, true, false))
            return Error(builder.error());
        return builder.take();
    } catch (const std::exception& e) {
        return Error(describe(e));
    }
}

std::string kindText(const Value& v) {
    switch (v.type()) {
        case nlohmann::detail::value_t::object: return "an object";
        case nlohmann::detail::value_t::array: return "an array";
        case nlohmann::detail::value_t::string: return "a string";
        case nlohmann::detail::value_t::boolean: return "a boolean";
        case nlohmann::detail::value_t::number_integer:
            return "the number " + std::to_string(v.get<std::int64_t>());
        case nlohmann::detail::value_t::number_unsigned:
            return "the number " + std::to_string(v.get<std::uint64_t>());
        case nlohmann::detail::value_t::number_float:
            return "the number " + formatDecimal(v.get<double>());
        default: return "null";
    }
}

}  // namespace

Expected<Value> parse(std::string_view body) { return parseTree<Value>(body, false); }

Expected<nlohmann::json> parseSorted(std::string_view body) {
    return parseTree<nlohmann::json>(body, true);
}

void wrongKind(std::string& firstError, std::string_view key, std::string_view expected,
               const Value& got) {
    if (!firstError.empty()) return;
    firstError = fmt::format("json: \"{}\" expects {}, got {}", key, expected, kindText(got));
}

const Value* member(const Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    // Members given twice keep only their last place, so the last match is the later one.
    const Value* found = nullptr;
    for (auto it = object.cbegin(); it != object.cend(); ++it)
        if (ascii::equalsIgnoringCase(it.key(), key)) found = &it.value();
    return found;
}

void readText(const Value* v, std::string& out, std::string& firstError, std::string_view key) {
    if (v == nullptr || v->is_null()) return;
    if (v->is_string()) out = v->get<std::string>();
    else wrongKind(firstError, key, "a string", *v);
}

void readDecimal(const Value* v, double& out, std::string& firstError, std::string_view key) {
    if (v == nullptr || v->is_null()) return;
    if (v->is_number()) out = v->get<double>();
    else wrongKind(firstError, key, "a number", *v);
}

void readInt32(const Value* v, int& out, std::string& firstError, std::string_view key) {
    if (v == nullptr || v->is_null()) return;
    constexpr auto lo = std::numeric_limits<std::int32_t>::min();
    constexpr auto hi = std::numeric_limits<std::int32_t>::max();
    if (v->is_number_unsigned()) {
        const auto n = v->get<std::uint64_t>();
        if (n <= static_cast<std::uint64_t>(hi)) {
            out = static_cast<int>(n);
            return;
        }
    } else if (v->is_number_integer()) {
        const auto n = v->get<std::int64_t>();
        if (n >= lo && n <= hi) {
            out = static_cast<int>(n);
            return;
        }
    } else if (v->is_number_float()) {
        // "-0" is held as the floating-point -0 (see the tree builder) and is an integer.
        const double d = v->get<double>();
        if (d == 0 && std::signbit(d)) {
            out = 0;
            return;
        }
    }
    wrongKind(firstError, key, "a 32-bit integer", *v);
}

void readFlag(const Value* v, bool& out, std::string& firstError, std::string_view key) {
    if (v == nullptr || v->is_null()) return;
    if (v->is_boolean()) out = v->get<bool>();
    else wrongKind(firstError, key, "true or false", *v);
}

}  // namespace kvx::json
