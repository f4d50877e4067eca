#include "platform/network_drive.h"

#include "common/ascii.h"

namespace kvx::platform {

std::optional<std::string> networkFileSystemOfType(std::uint32_t type) {
    // The kernel's magic numbers of these file systems (linux/magic.h).
    switch (type) {
    case 0x6969: return "nfs";
    case 0xFF534D42: return "cifs";
    case 0xFE534D42: return "smb3";
    case 0x517B: return "smbfs";
    default: return std::nullopt;
    }
}

bool isUncPath(std::string_view path) {
    auto sep = [&](std::size_t i) { return i < path.size() && (path[i] == '\\' || path[i] == '/'); };
    if (!sep(0) || !sep(1)) return false;
    // "\\?\" and "\\.\" lead into the system's own name spaces, where only UNC is a share.
    if (path.size() >= 4 && (path[2] == '?' || path[2] == '.') && sep(3))
        return ascii::startsWithIgnoringCase(path.substr(4), "UNC") && sep(7);
    // "\\server": a name must follow.
    return path.size() > 2 && !sep(2);
}

std::optional<std::string> networkDriveOf(std::string_view path, std::string_view volumeRoot, bool volumeIsRemote) {
    if (isUncPath(path)) return "UNC path";
    if (!volumeIsRemote) return std::nullopt;
    std::string_view root = volumeRoot;
    if (root.size() > 1 && (root.back() == '\\' || root.back() == '/')) root.remove_suffix(1);
    return "drive " + std::string(root);
}

}  // namespace kvx::platform
