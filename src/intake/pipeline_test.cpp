// The queues between the pipeline's stages, with plain values and no threads of their own.
#include "intake/pipeline.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/testing.h"
#include "intake/flow.h"

namespace kvx {
namespace {

// The path is derived from the number, 7 giving "p7", so a test can tell which ticket came back.
FileTicket ticket(std::uint64_t seq) {
    FileTicket t;
    t.seq = seq;
    t.path = "p" + std::to_string(seq);
    return t;
}

TEST(IntakePipeline, ReadyFilesGoToTheTerminalInDispatchOrderWhateverOrderTheyBecameReady) {
    IntakePipeline p;
    for (std::uint64_t seq : {3, 1, 4, 2}) p.pushReady(ticket(seq));
    std::stop_source never;
    int taken = 0;
    std::vector<std::uint64_t> order;
    while (p.readyCount() > 0) order.push_back(p.takeReady(never.get_token(), [&] { ++taken; })->seq);
    EXPECT_EQ(order, (std::vector<std::uint64_t>{1, 2, 3, 4}));
    // The callback ran once for each file taken.
    EXPECT_EQ(taken, 4);
}

TEST(IntakePipeline, DispatchOrderIsNumberedAndTheWindowBoundsClaimedFiles) {
    IntakePipeline p(/*window=*/2, /*filingQueue=*/1);
    for (const char* path : {"a", "b", "c"}) p.dispatch(path);
    auto a = p.takeDispatched(0);
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, (std::pair<std::uint64_t, std::string>{0, "a"}));
    // Two waiting and no ready files reach the limit, although "b" and "c" are still queued.
    EXPECT_FALSE(p.takeDispatched(2)) << "two files already wait in a window of two";

    // A ready file counts against the window until a terminal slot takes it.
    p.pushReady(ticket(0));
    EXPECT_FALSE(p.takeDispatched(1));
    std::stop_source never;
    ASSERT_TRUE(p.takeReady(never.get_token(), [] {}));
    // With the ready file gone the count is 1 + 0, below the window of 2, so the same call that
    // was refused now succeeds.
    auto b = p.takeDispatched(1);
    ASSERT_TRUE(b);
    // The refused takes in between used up no number.
    EXPECT_EQ(b->first, 1u);
    EXPECT_EQ(p.takeDispatched(0)->second, "c");
    EXPECT_FALSE(p.takeDispatched(0)) << "the queue is empty";
}

TEST(IntakePipeline, APathWaitingInTheQueueIsQueuedOnce) {
    IntakePipeline p;
    p.dispatch("a");
    p.dispatch("b");
    p.dispatch("a");  // found again while still queued
    EXPECT_EQ(p.takeDispatched(0)->second, "a");
    p.dispatch("a");  // found again once taken: a new file of that name may have arrived
    EXPECT_EQ(p.takeDispatched(0)->second, "b");
    // The second "a" was dropped without a number, so the accepted dispatches are "a" 0, "b" 1 and
    // this "a" 2.
    EXPECT_EQ(*p.takeDispatched(0), (std::pair<std::uint64_t, std::string>{2, "a"}));
    EXPECT_FALSE(p.takeDispatched(0));
}

TEST(IntakePipeline, AStopLeavesReadyFilesToTheDrain) {
    IntakePipeline p;
    p.pushReady(ticket(7));
    std::stop_source stop;
    stop.request_stop();
    // The token has fired before the call, so the ready file is refused at once and the callback,
    // which would count it, must not run.
    EXPECT_FALSE(p.takeReady(stop.get_token(), [] { ADD_FAILURE() << "counted a file it did not take"; }));
    auto left = p.drainReady();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].path, "p7");
}

TEST(IntakePipeline, AClosedPipelineFilesWhatItHoldsAndHandsNewOutcomesBack) {
    IntakePipeline p;
    FileOutcome queued;
    queued.kind = FileOutcome::Archive;
    // The default queue has room, so this push returns without a worker to take the outcome.
    ASSERT_TRUE(p.pushFiling("queued", queued));
    p.close();

    FileOutcome late;
    late.kind = FileOutcome::Archive;
    late.reason = "kept";
    EXPECT_FALSE(p.pushFiling("late", late));
    EXPECT_EQ(late.kind, FileOutcome::Archive);
    EXPECT_EQ(late.reason, "kept") << "the caller files a refused outcome itself";

    auto job = p.takeFiling();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->path, "queued");
    // On an open pipeline this call would block, as nothing here adds another outcome; the close
    // turns the empty queue into an end.
    EXPECT_FALSE(p.takeFiling());
    p.dispatch("ignored");
    EXPECT_FALSE(p.takeDispatched(0));
}

TEST(ListInpFiles, ExactCaseGroupsFirstThenAnyOtherCaseInByteOrder) {
    testing::TempDir dir;
    // Distinct without regard to case, as on Windows.
    for (const char* name : {"b.INP", "a.inp", "e.Inp", "c.INP", "d.inp", "f.iNp", "x.inpx", "y.txt", "FDIS.INP"})
        std::ofstream(dir.path() / name) << "x";
    std::vector<std::string> names;
    for (const auto& p : listInpFiles(dir.str())) names.push_back(std::filesystem::path(p).filename().string());
    // The groups are .inp, then .INP, then mixed case. Within a group bytes decide, so FDIS.INP
    // precedes b.INP because capitals sort before small letters. The names x.inpx and y.txt do not
    // end in the extension and are left out.
    EXPECT_EQ(names, (std::vector<std::string>{"a.inp", "d.inp", "FDIS.INP", "b.INP", "c.INP", "e.Inp", "f.iNp"}));
}

}  // namespace
}  // namespace kvx
