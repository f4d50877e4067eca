// What the `version` command will print: the build's stamp is filled in and well formed,
// and the text has its four lines.
#include "common/versioninfo.h"

#include <gtest/gtest.h>

#include <regex>

#include "common/version.h"

namespace kvx {
namespace {

TEST(VersionInfo, TheBuildStampsEveryField) {
    const VersionInfo info = versionInfo();
    EXPECT_STREQ(info.version.c_str(), kVersion);
    EXPECT_TRUE(std::regex_match(info.version, std::regex(R"(\d{1,3}\.\d{1,3}\.\d{1,5})"))) << info.version;
    EXPECT_TRUE(std::regex_match(info.commit, std::regex(R"([0-9a-f]{12}(\+modified)?|unknown)"))) << info.commit;
    EXPECT_TRUE(std::regex_match(info.buildDate, std::regex(R"(20\d\d-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01]))")))
        << info.buildDate;
    EXPECT_TRUE(std::regex_match(info.platform, std::regex(R"((Linux|Windows) \S+)"))) << info.platform;
}

TEST(VersionInfo, TextHasOneLinePerField) {
    EXPECT_EQ(versionText({"1.2.3", "0123456789ab+modified", "2025-06-02", "Windows x86_64"}),
              "Tellmar 1.2.3\n"
              "Commit: 0123456789ab+modified\n"
              "Build date: 2025-06-02\n"
              "Platform: Windows x86_64\n");
}

}  // namespace
}  // namespace kvx
