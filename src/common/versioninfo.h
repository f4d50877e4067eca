// What a built program tells of itself: its version, the commit it was built from, the day
// of the build and the platform it was built for. The `version` command prints it.
#pragma once

#include <string>

namespace kvx {

struct VersionInfo {
    std::string version;    // kVersion
    std::string commit;     // abbreviated commit ID, "+modified" when the tree differed from it; "unknown" outside git
    std::string buildDate;  // YYYY-MM-DD (UTC), or SOURCE_DATE_EPOCH's day for a reproducible build
    std::string platform;   // "Windows x86_64", "Linux x86_64"
};

VersionInfo versionInfo();

/// The lines the `version` command prints, each ending with a line break:
///   Tellmar 1.0.11
///   Commit: 67fb63f1a2b3
///   Build date: 2025-06-02
///   Platform: Windows x86_64
std::string versionText(const VersionInfo& info);

}  // namespace kvx
