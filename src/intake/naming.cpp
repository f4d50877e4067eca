/*
 * Finds a free name by attempting the placement itself and moving on when it reports Exists, so
 * the result doesn't rest on an earlier look at the directory.
 */
#include "intake/naming.h"

#include <fmt/format.h>

#include "platform/fs.h"

namespace kvx {

std::string alternativeName(std::string_view name, int n) {
    if (n < 2) return std::string(name);
    const size_t dot = name.rfind('.');
    // A leading dot is part of the name, not an extension.
    if (dot == std::string_view::npos || dot == 0)
        return fmt::format("{}~{}", name, n);
    // Only the last dot splits the name: "a.tar.gz" with n = 2 becomes "a.tar~2.gz".
    return fmt::format("{}~{}{}", name.substr(0, dot), n, name.substr(dot));
}

Expected<std::string> placeUnderFreeName(const std::string& dir, const std::string& name,
                                         const std::function<bool(const std::string&)>& taken,
                                         const std::function<Expected<void>(const std::string&)>& place) {
    // Returned unchanged only when `taken` rejects every candidate, as `place` then never runs.
    Error last("no free name");
    for (int n = 1; n < 10000; ++n) {
        const std::string target = platform::joinPath(dir, alternativeName(name, n));
        if (taken && taken(target)) continue;
        auto r = place(target);
        if (r) return target;
        // Only a taken name justifies another try; a missing source would fail under every name.
        if (r.error().kind() != ErrorKind::Exists) return r.error();
        last = r.error();
    }
    return last;
}

Expected<std::string> moveToFreeName(const std::string& from, const std::string& dir,
                                     const std::string& name,
                                     const std::function<bool(const std::string&)>& taken,
                                     platform::MoveSync sync) {
    // Capturing by reference works because the callback runs only before this call returns.
    return placeUnderFreeName(dir, name, taken, [&](const std::string& target) {
        return platform::renameNoReplace(from, target, sync);
    });
}

}  // namespace kvx
