// Whether a folder lies on a network drive, decided from what the system reports of it.
// The decisions are kept apart from the system calls (networkDrive in fs.h) so that both
// platforms' rules are tested on every platform.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kvx::platform {

/// The network file system that a Linux file-system type (statfs's f_type) stands for, by
/// the name it is mounted with: "nfs" (NFS of any version), "cifs", "smb3", "smbfs";
/// nothing for any other type.
std::optional<std::string> networkFileSystemOfType(std::uint32_t type);

/// Whether a Windows path names a network share by itself: "\\server\share\..." or
/// "\\?\UNC\server\share\..." (either separator, any letter case of "UNC"). The other
/// "\\?\" and "\\.\" forms ("\\?\C:\...") are not.
bool isUncPath(std::string_view path);

/// The Windows decision for a folder: "UNC path" for a UNC path; otherwise, when the
/// system calls the volume the folder lies on a remote drive, "drive " and that volume's
/// root without its closing separator ("drive Z:"); nothing for a drive of this machine.
std::optional<std::string> networkDriveOf(std::string_view path, std::string_view volumeRoot, bool volumeIsRemote);

}  // namespace kvx::platform
