#pragma once

namespace kvx {

/// The version of this source tree. The build reads it from here (CMakeLists.txt) for the
/// program, the Windows executable's version resource and the installer's product version,
/// so that the three never differ. A build given another version (the KVX_VERSION option:
/// the upgrade test's second package) carries that one in all three instead.
inline constexpr const char* kSourceVersion = "1.0.11";
/// The program's version as built: kSourceVersion or the build's KVX_VERSION (version.cpp).
extern const char* const kVersion;

inline constexpr const char* kServiceName = "Tellmar";
inline constexpr const char* kDisplayName = "Tellmar - Automatic Fiscal Invoice Processing";
inline constexpr const char* kDescription =
    "Monitors directory for K-PORT NX INP files and processes fiscal invoices via KVX API";

}  // namespace kvx
