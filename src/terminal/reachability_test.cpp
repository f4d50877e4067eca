/*
 * Drives TerminalReachability with fixed time points and checks the Change that noAnswer and
 * answered report under a limit of five minutes.
 */
#include "terminal/reachability.h"

#include <gtest/gtest.h>

namespace kvx {
namespace {

using namespace std::chrono_literals;
using Change = TerminalReachability::Change;

const platform::TimePoint t0 = platform::TimePoint{} + 1000h;

TEST(TerminalReachability, ShortSilenceIsNotNoted) {
    TerminalReachability reach(5min);
    EXPECT_EQ(reach.noAnswer(t0).change, Change::None);
    // A silence of exactly the limit is not noted yet; the next test sees it noted at 6 minutes.
    EXPECT_EQ(reach.noAnswer(t0 + 5min).change, Change::None);
    EXPECT_EQ(reach.answered(t0 + 6min).change, Change::None);
    // The silence starts again after an answer.
    EXPECT_EQ(reach.noAnswer(t0 + 7min).change, Change::None);
    // Only 4 minutes since t0 + 7min, though 11 since the first silence.
    EXPECT_EQ(reach.noAnswer(t0 + 11min).change, Change::None);
}

TEST(TerminalReachability, LongSilenceIsNotedOnceAndTheAnswerOnce) {
    TerminalReachability reach(5min);
    EXPECT_EQ(reach.noAnswer(t0).change, Change::None);
    auto unreachable = reach.noAnswer(t0 + 6min);
    EXPECT_EQ(unreachable.change, Change::Unreachable);
    EXPECT_EQ(unreachable.silent, 6min);
    EXPECT_EQ(reach.noAnswer(t0 + 20min).change, Change::None);
    auto back = reach.answered(t0 + 30min);
    EXPECT_EQ(back.change, Change::Back);
    // Counted from the first unanswered call at t0, not from the note at t0 + 6min.
    EXPECT_EQ(back.silent, 30min);
    EXPECT_EQ(reach.answered(t0 + 31min).change, Change::None);
}

TEST(TerminalReachability, AnAnswerWithoutSilenceIsNoChange) {
    TerminalReachability reach(5min);
    EXPECT_EQ(reach.answered(t0).change, Change::None);
}

}  // namespace
}  // namespace kvx
