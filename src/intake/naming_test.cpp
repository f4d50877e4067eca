/*
 * Checks that a numbered alternative keeps a file's extension and that a move into a directory
 * takes the first free name without touching what is already there.
 */
#include "intake/naming.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/testing.h"
#include "platform/fs.h"

namespace kvx {
namespace {

// The number goes before the last dot, so a.b.INP with 2 becomes a.b~2.INP, and 1 gives the name
// back unchanged. A name without a dot, or with its only dot in front, takes the number at its
// end.
TEST(Naming, AlternativeKeepsTheExtension) {
    struct Case {
        const char* name;
        int n;
        const char* want;
    } cases[] = {
        {"R0001.INP", 1, "R0001.INP"},     {"R0001.INP", 2, "R0001~2.INP"},
        {"r1.inp", 13, "r1~13.inp"},        {"a.b.INP", 2, "a.b~2.INP"},
        {"NOEXT", 3, "NOEXT~3"},            {".hidden", 2, ".hidden~2"},
        {"R1.INP.png", 2, "R1.INP~2.png"},
    };
    for (const auto& c : cases) EXPECT_EQ(alternativeName(c.name, c.n), c.want) << c.name;
}

TEST(Naming, MovesToTheFirstFreeNameWithoutReplacing) {
    testing::TempDir dir;
    std::filesystem::create_directories(dir.path() / "to");
    std::ofstream(dir.str("to/R1.INP")) << "first";
    std::ofstream(dir.str("to/R1~2.INP")) << "second";
    std::ofstream(dir.str("R1.INP")) << "third";
    auto r = moveToFreeName(dir.str("R1.INP"), dir.str("to"), "R1.INP");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, platform::joinPath(dir.str("to"), "R1~3.INP"));
    // The contents tell the three files apart: a move that replaced its target would leave "third"
    // under a taken name.
    EXPECT_EQ(*platform::readFile(dir.str("to/R1.INP")), "first");
    EXPECT_EQ(*platform::readFile(dir.str("to/R1~2.INP")), "second");
    EXPECT_EQ(*platform::readFile(*r), "third");
}

TEST(Naming, TakenPredicateSkipsNamesWithLeftoverSideFiles) {
    testing::TempDir dir;
    std::filesystem::create_directories(dir.path() / "to");
    std::ofstream(dir.str("to/R1.INP.response.json")) << "{}";
    std::ofstream(dir.str("R1.INP")) << "x";
    // No R1.INP exists in the target directory, only its side file, so the predicate alone makes
    // the move pass over the first name.
    auto r = moveToFreeName(dir.str("R1.INP"), dir.str("to"), "R1.INP", [](const std::string& p) {
        return platform::exists(p + ".response.json");
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(platform::baseName(*r), "R1~2.INP");
}

TEST(Naming, MissingSourceIsNotFound) {
    testing::TempDir dir;
    auto r = moveToFreeName(dir.str("gone.INP"), dir.str(), "gone2.INP");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
}

}  // namespace
}  // namespace kvx
