// Path helpers shared by every platform. Windows accepts both '/' and '\\' as separators,
// so the only platform difference here is the set of separator characters.
#include "platform/fs.h"

#include <fmt/format.h>

#include "common/ascii.h"

namespace kvx::platform {

namespace {

#ifdef _WIN32
constexpr std::string_view kSeparators = "/\\";
constexpr char kSeparator = '\\';
#else
constexpr std::string_view kSeparators = "/";
constexpr char kSeparator = '/';
#endif

bool isSeparator(char c) { return kSeparators.find(c) != std::string_view::npos; }

// Length of a leading drive ("C:") that belongs to the directory part whatever follows.
size_t volumeLength(std::string_view path) {
#ifdef _WIN32
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
        return 2;
#else
    (void)path;
#endif
    return 0;
}

}  // namespace

bool matchesNamePattern(std::string_view name, std::string_view pattern) {
    size_t star = pattern.find('*');
    if (star == std::string_view::npos) return name == pattern;
    std::string_view prefix = pattern.substr(0, star);
    std::string_view rest = pattern.substr(star + 1);
    if (name.substr(0, prefix.size()) != prefix) return false;
    name.remove_prefix(prefix.size());
    // Several stars: the star takes as few characters as the rest of the pattern allows.
    for (size_t skip = 0; skip <= name.size(); ++skip)
        if (matchesNamePattern(name.substr(skip), rest)) return true;
    return false;
}

std::string writeTempName(std::string_view target, std::uint64_t tag) {
    return fmt::format(".{}.tmp-{:016x}", target, tag);
}

bool isWriteTempOf(std::string_view name, std::string_view target) {
    // The form both implementations give their temporary names.
    constexpr std::string_view tag = ".tmp-";
    if (name.size() != 1 + target.size() + tag.size() + 16 || name[0] != '.') return false;
    if (name.substr(1, target.size()) != target || name.substr(1 + target.size(), tag.size()) != tag) return false;
    for (char c : name.substr(1 + target.size() + tag.size()))
        if (!(ascii::isDigit(c) || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string dirName(std::string_view path) {
    const size_t vol = volumeLength(path);
    size_t last = path.find_last_of(kSeparators);
    if (last == std::string_view::npos || last < vol) return std::string(path.substr(0, vol));
    // "a//b" has the directory "a"; the root keeps its one separator.
    size_t end = last;
    while (end > vol && isSeparator(path[end - 1])) --end;
    if (end == vol) return std::string(path.substr(0, vol + 1));
    return std::string(path.substr(0, end));
}

std::string baseName(std::string_view path) {
    path.remove_prefix(volumeLength(path));
    // A trailing separator does not make the last element empty: "a/b/" names "b".
    while (path.size() > 1 && isSeparator(path.back())) path.remove_suffix(1);
    if (path.size() == 1 && isSeparator(path[0])) return std::string(path);
    size_t last = path.find_last_of(kSeparators);
    if (last == std::string_view::npos) return std::string(path);
    return std::string(path.substr(last + 1));
}

std::string joinPath(std::string_view dir, std::string_view name) {
    if (dir.empty()) return std::string(name);
    std::string out(dir);
    if (!isSeparator(out.back())) out += kSeparator;
    while (!name.empty() && isSeparator(name.front())) name.remove_prefix(1);
    out += name;
    return out;
}

}  // namespace kvx::platform
