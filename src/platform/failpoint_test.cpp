// How a test names the point that ends the process (KVX_FAILPOINT=<name>[#<n>]).
#include "common/failpoint.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kvx::failpoint {
namespace {

// One setting text and what parseTarget must make of it; refused rows leave `hit` at its default,
// which is then not compared.
struct TargetCase {
    std::string text;
    std::optional<std::string> name;  // nothing: refused
    long hit = 1;
};

TEST(FailpointTarget, ReadsNameAndHit) {
    // The split is at the last '#', so "a#b#3" gives "a#b" and 3; ten digits are refused for their
    // length, before any conversion.
    const TargetCase cases[] = {
        {"fs.rename.before-dir-sync", "fs.rename.before-dir-sync", 1},
        {"fs.rename.before-dir-sync#1", "fs.rename.before-dir-sync", 1},
        {"record-synced#12", "record-synced", 12},
        {"a#b#3", "a#b", 3},
        {"", std::nullopt},
        {"#2", std::nullopt},
        {"name#", std::nullopt},
        {"name#0", std::nullopt},
        {"name#-1", std::nullopt},
        {"name#x", std::nullopt},
        {"name#1234567890", std::nullopt},
    };
    for (const auto& c : cases) {
        auto t = parseTarget(c.text);
        // Must stop the test on a mismatch: an accepted text that should be refused would
        // otherwise dereference an empty `name` below.
        ASSERT_EQ(t.has_value(), c.name.has_value()) << c.text;
        if (!t) continue;
        EXPECT_EQ(t->name, *c.name) << c.text;
        EXPECT_EQ(t->hit, c.hit) << c.text;
    }
}

}  // namespace
}  // namespace kvx::failpoint
