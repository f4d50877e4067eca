#include "platform/network_drive.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/fs.h"

namespace kvx::platform {
namespace {

TEST(NetworkDrive, LinuxFileSystemTypes) {
    const struct {
        std::uint32_t type;
        std::optional<std::string> kind;
    } rows[] = {
        {0x6969, "nfs"},         {0xFF534D42, "cifs"},    {0xFE534D42, "smb3"},    {0x517B, "smbfs"},
        {0xEF53, std::nullopt},  // ext4
        {0x01021994, std::nullopt},  // tmpfs
        {0x794C7630, std::nullopt},  // overlayfs
        {0x65735546, std::nullopt},  // FUSE: sshfs and a local ntfs-3g alike, so nothing is said
    };
    for (const auto& r : rows) EXPECT_EQ(networkFileSystemOfType(r.type), r.kind) << std::hex << r.type;
}

TEST(NetworkDrive, WindowsPathsAndDrives) {
    const struct {
        const char* path;
        const char* volume;
        bool remote;
        std::optional<std::string> kind;
    } rows[] = {
        {R"(\\server\share\Processing)", R"(\\server\share\)", true, "UNC path"},
        {"//server/share/Processing", "", false, "UNC path"},  // a share whose volume the system did not name
        {R"(\\?\UNC\server\share\Processing)", "", false, "UNC path"},
        {R"(\\?\unc\server\share)", "", false, "UNC path"},
        {R"(Z:\TELLMAR\Processing)", R"(Z:\)", true, "drive Z:"},
        {R"(C:\Shares\Remote\Processing)", R"(C:\Shares\Remote\)", true, R"(drive C:\Shares\Remote)"},
        {R"(C:\TELLMAR\Processing)", R"(C:\)", false, std::nullopt},
        {R"(\\?\C:\TELLMAR\Processing)", R"(C:\)", false, std::nullopt},
        {R"(\\.\C:\TELLMAR\Processing)", R"(C:\)", false, std::nullopt},
        {R"(\\?\UNCLE\Processing)", "", false, std::nullopt},
        {R"(\\)", "", false, std::nullopt},
    };
    for (const auto& r : rows)
        EXPECT_EQ(networkDriveOf(r.path, r.volume, r.remote), r.kind) << r.path << " on " << r.volume;
}

// What can be looked at here: a folder on this machine's disk (the tests' temporary
// folder) and one that is not there are not reported.
TEST(NetworkDrive, LocalAndMissingFoldersAreNotReported) {
    const std::filesystem::path temp = std::filesystem::temp_directory_path();
    EXPECT_EQ(networkDrive(temp.string()), std::nullopt);
    EXPECT_EQ(networkDrive((temp / "kvx-no-such-folder" / "Processing").string()), std::nullopt);
}

}  // namespace
}  // namespace kvx::platform
