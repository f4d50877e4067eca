/*
 * Pins contains as a case-sensitive byte search in which an empty part is found in any text.
 */
#include "common/text.h"

#include <gtest/gtest.h>

namespace kvx {
namespace {

TEST(Text, ContainsMatchesBytes) {
    EXPECT_TRUE(contains("API error (HTTP 503): busy", "HTTP 5"));
    EXPECT_TRUE(contains("anything", ""));
    EXPECT_FALSE(contains("connection Refused", "connection refused"));
    EXPECT_FALSE(contains("", "x"));
}

}  // namespace
}  // namespace kvx
