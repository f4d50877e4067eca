// The build's stamp (kvx_build_stamp.h: commit and day, rewritten by the build only when they
// change) lives in this file alone, in a library of its own that only the agent links: a new
// commit recompiles this file and relinks the agent, not every test executable.
#include "common/versioninfo.h"

#include <fmt/format.h>

#include "common/version.h"
#include "kvx_build_stamp.h"
#include "kvx_build_version.h"

namespace kvx {

VersionInfo versionInfo() { return VersionInfo{kVersion, KVX_BUILD_COMMIT, KVX_BUILD_DATE, KVX_BUILD_PLATFORM}; }

std::string versionText(const VersionInfo& info) {
    return fmt::format("{} {}\nCommit: {}\nBuild date: {}\nPlatform: {}\n", kServiceName, info.version, info.commit,
                       info.buildDate, info.platform);
}

}  // namespace kvx
