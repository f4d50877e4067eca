/*
 * Tests the rounding to cents and the 32-bit range check with tables of amounts, many of them
 * right at a half cent or at a limit of the range.
 */
#include "inp/money.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace kvx {
namespace {

TEST(RoundToCents, RoundsHalvesUpAsStoredInDouble) {
    const struct {
        double amount;
        double cents;
    } cases[] = {
        {26.325, 26.33},
        {25.0, 25.0},
        {0.1 * 3, 0.3},
        {1.005, 1.00},  // 100.49999999999999 cents as a double
        {-1.234, -1.23},
        {-1.236, -1.24},
        {-0.005, -0.0},
        {9.828, 9.83},
        {0.0, 0.0},
        // Beyond a 32-bit count of cents the value is kept, not wrapped (fitsCents tells).
        {21474836.47, 21474836.47},
        {21474836.475, 21474836.48},
        {-21474836.485, -21474836.48},
        {1e12 + 0.004, 1e12},
    };
    // The comparison allows a few units in the last place and takes 0.0 and -0.0 as equal, which
    // the -0.005 row relies on.
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(roundToCents(c.amount), c.cents) << c.amount;
}

TEST(RoundToCents, LeavesNonFiniteAlone) {
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(roundToCents(inf), inf);
    EXPECT_EQ(roundToCents(-inf), -inf);
    // NaN differs even from itself, so it cannot be compared with EXPECT_EQ as the infinities are.
    EXPECT_TRUE(std::isnan(roundToCents(std::nan(""))));
}

TEST(FitsCents, ASigned32BitCountOfCents) {
    const double inf = std::numeric_limits<double>::infinity();
    // 21474836.474 rounds to 2147483647 cents, the largest 32-bit value; 21474836.475 rounds up to
    // one more and no longer fits.
    const struct {
        double amount;
        bool fits;
    } cases[] = {
        {0, true},
        {21474836.47, true},
        {21474836.474, true},
        {21474836.475, false},
        {21474836.48, false},
        {-21474836.48, true},
        {-21474836.485, true},  // rounds to -21474836.48
        {-21474836.49, false},
        {1e300, false},
        {inf, false},
        {-inf, false},
        {std::nan(""), false},
    };
    for (const auto& c : cases) EXPECT_EQ(fitsCents(c.amount), c.fits) << c.amount;
}

}  // namespace
}  // namespace kvx
