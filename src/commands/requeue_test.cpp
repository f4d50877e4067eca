// requeue on fabricated error folders and filing journals: which receipts go back into the
// inbox, in what order, under what name, and what the command answers.
#include <gtest/gtest.h>

#include <thread>

#include "common/testing.h"
#include "commands/requeue.h"
#include "intake/filing_journal.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "status/log.h"

namespace kvx::records {
namespace {

using filings::Cause;

// 2026-12-15 12:00 UTC: every day named below lies before it in any time zone.
const TimePoint kNow = TimePoint(std::chrono::milliseconds(1797336000000));

// Each test gets its own temporary folder holding the error folders, the inbox and the filing
// journal, so tests share nothing on disk. A test files receipts with filed(), calls run(), then
// looks at the folders and at the text in out_.
class RequeueTest : public ::testing::Test {
protected:
    // Only the inbox is created here; filed() makes the error folders as it needs them.
    RequeueTest() {
        cfg_.WatchDir = site_.str("inbox");
        cfg_.ErrorDir = site_.str("error");
        cfg_.ArchiveDir = site_.str("archive");
        cfg_.ProcessingDir = site_.str("processing");
        (void)platform::createDirs(cfg_.WatchDir);
    }

    // A receipt filed as failed on `day`, with its reason file, and (unless `journaled` is
    // false) the journal line the agent writes for it.
    void filed(const std::string& day, const std::string& name, Cause cause, bool certainlyUnsigned = true,
               std::int64_t atMs = 1765700000000, bool journaled = true) {
        // A failed ASSERT in this helper leaves only the helper: the calling test is marked failed
        // but runs on.
        const std::string dir = platform::joinPath(cfg_.ErrorDir, day);
        ASSERT_TRUE(platform::createDirs(dir).ok());
        ASSERT_TRUE(platform::writeFile(platform::joinPath(dir, name), "S;Hljeb;1.20;2;;;2;;\nT;0\n" + name).ok());
        ASSERT_TRUE(platform::writeFile(platform::joinPath(dir, name + ".error.txt"), "Reason: " + name + "\n").ok());
        if (!journaled) return;
        // The line goes at the end of the journal, so the order of the filed() calls is the order
        // written, whatever atMs says. Calling it twice with one day and name gives one receipt
        // two lines.
        filings::FilingEntry e;
        e.stamp(TimePoint(std::chrono::milliseconds(atMs)));
        e.name = name;
        e.dir = dir;
        e.outcome = filings::Outcome::Error;
        e.cause = cause;
        e.certainlyUnsigned = certainlyUnsigned;
        e.reason = "Reason: " + name;
        ASSERT_TRUE(filings::appendFiling(filings::journalPath(site_.str()), e).ok());
    }

    // Clears the output first, so out_ holds the last run only. Arguments that do not parse give 2
    // here without reaching runRequeue, and out_ then stays empty.
    int run(std::vector<std::string> args = {}) {
        out_.clear();
        auto options = parseRequeueArguments(args);
        if (!options) return 2;
        return runRequeue(cfg_, site_.str(), *options, out_, kNow);
    }

    // Empties the site for the next case of a table.
    void reset() {
        std::filesystem::remove_all(site_.path() / "error");
        std::filesystem::remove_all(site_.path() / "inbox");
        // The journal has to go too: each case files the same R1.INP on the same day, so a line
        // left from the case before would speak for the receipt filed without one.
        std::filesystem::remove(site_.path() / "filings.jsonl");
        (void)platform::createDirs(cfg_.WatchDir);
    }

    bool inInbox(const std::string& name) const { return platform::exists(platform::joinPath(cfg_.WatchDir, name)); }
    bool inError(const std::string& day, const std::string& name) const {
        return platform::exists(platform::joinPath(platform::joinPath(cfg_.ErrorDir, day), name));
    }
    // The tests compare this with lists in name order, so they rely on listDir returning the names
    // sorted.
    std::vector<std::string> inbox() const { return platform::listDir(cfg_.WatchDir, "*").value(); }

    kvx::testing::TempDir site_;
    Config cfg_;
    MemorySink out_;
};

TEST_F(RequeueTest, EachCauseIsMovedOrLeft) {
    struct Case {
        const char* what;
        Cause cause;
        bool certainlyUnsigned;
        bool journaled;
        bool moved;
        const char* said;
    };
    // A move needs both a passing cause and certainlyUnsigned: NotReady appears with the flag true
    // (moved) and false (left). The last row has the same cause and flag as the first, but no
    // journal line to prove them, so it stays.
    const Case cases[] = {
        {"terminal not ready", Cause::NotReady, true, true, true, "moved"},
        {"file not ready", Cause::FileNotReady, true, true, true, "moved"},
        {"never sent", Cause::NeverSent, true, true, true, "moved"},
        {"PIN refused", Cause::PinRefused, true, true, true, "moved"},
        {"journal shows it unsigned", Cause::NotSigned, true, true, true, "moved"},
        {"refund referent not given", Cause::RefundLookupFailed, true, true, true, "moved"},
        {"passing cause, signing not excluded", Cause::NotReady, false, true, false, "not certain"},
        {"refused by the terminal", Cause::Refused, true, true, false, "would fail again"},
        {"server error", Cause::ServerError, true, true, false, "would fail again"},
        {"INP unreadable", Cause::ParseError, true, true, false, "would fail again"},
        {"not a receipt", Cause::NotAReceipt, true, true, false, "would fail again"},
        {"outcome unknown", Cause::Unknown, false, true, false, "check the terminal's journal first"},
        {"signed", Cause::Signed, false, true, false, "reconcile"},
        {"filed before the journal existed", Cause::NotReady, true, false, false,
         "filed before the filing journal existed: check the terminal's journal first"},
    };
    for (const Case& c : cases) {
        reset();
        filed("2026-12-14", "R1.INP", c.cause, c.certainlyUnsigned, 1765700000000, c.journaled);
        const int code = run();
        // With one receipt per case the exit code follows from it alone: 0 when it moved, 1 when
        // it was left behind.
        EXPECT_EQ(code, c.moved ? 0 : 1) << c.what << "\n" << out_.text();
        EXPECT_EQ(inInbox("R1.INP"), c.moved) << c.what;
        EXPECT_EQ(inError("2026-12-14", "R1.INP"), !c.moved) << c.what;
        // The reason stays behind as the record of what happened.
        EXPECT_EQ(inError("2026-12-14", "R1.INP.requeued.txt"), c.moved) << c.what;
        EXPECT_EQ(inError("2026-12-14", "R1.INP.error.txt"), !c.moved) << c.what;
        EXPECT_NE(out_.text().find(c.said), std::string::npos) << c.what << "\n" << out_.text();
    }
}

// The agent's clock ran an hour fast when R1.INP was filed as "not ready"; it was requeued,
// and after the clock was set right its submission's outcome was unknown. The last line
// written is what happened last, whatever the times say: R1.INP may be signed and stays.
TEST_F(RequeueTest, TheLastLineWrittenDecidesNotTheLatestTime) {
    // This is 1765703600000, an hour later than the time on the second line. Choosing by the
    // latest time would pick the NotReady line and move the receipt; choosing by position picks
    // Unknown.
    constexpr std::int64_t kFast = 1765700000000 + 3600 * 1000;
    filed("2026-12-14", "R1.INP", Cause::NotReady, true, kFast);
    filed("2026-12-14", "R1.INP", Cause::Unknown, false, 1765700000000);
    EXPECT_EQ(run(), 1) << out_.text();
    EXPECT_FALSE(inInbox("R1.INP")) << out_.text();
    EXPECT_TRUE(inError("2026-12-14", "R1.INP"));
    EXPECT_NE(out_.text().find("left   2026-12-14/R1.INP: unknown"), std::string::npos) << out_.text();
}

TEST_F(RequeueTest, MovesOldestFilingFirstUnderFreeNames) {
    // Names and folders in another order than the filings, and the times of the lines in a
    // third (the clock went back): the order written counts.
    filed("2026-12-14", "K.INP", Cause::Refused, true, 1765600000000);
    // Written order is B, A, C. Sorting by time would give A (100), C (200), B (300), by name A,
    // B, C, and by folder C first, so no other sort passes by chance.
    filed("2026-12-14", "B.INP", Cause::NeverSent, true, 1765600000300);
    filed("2026-12-14", "A.INP", Cause::NotReady, true, 1765600000100);
    filed("2026-12-13", "C.INP", Cause::NotReady, true, 1765600000200);
    // Takes the name A.INP in the inbox, so the requeued receipt must arrive as A~2.INP and this
    // file must keep its content.
    ASSERT_TRUE(platform::writeFile(platform::joinPath(cfg_.WatchDir, "A.INP"), "the front end's new A").ok());

    EXPECT_EQ(run(), 1) << out_.text();  // K.INP stays
    const std::string text = out_.text();
    const auto b = text.find("moved  2026-12-14/B.INP"), a = text.find("moved  2026-12-14/A.INP"),
               c = text.find("moved  2026-12-13/C.INP");
    // npos is the largest value of its type: were A's line missing, b < a would still hold, but a
    // < c would then fail.
    ASSERT_NE(b, std::string::npos) << text;
    EXPECT_LT(b, a) << text;
    EXPECT_LT(a, c) << text;
    EXPECT_EQ(inbox(), (std::vector<std::string>{"A.INP", "A~2.INP", "B.INP", "C.INP"}));
    EXPECT_EQ(platform::readFile(platform::joinPath(cfg_.WatchDir, "A.INP")).value(), "the front end's new A");
    EXPECT_NE(text.find("Moved 3, 1 left in the error directory."), std::string::npos) << text;
}

TEST_F(RequeueTest, DryRunMovesNothingAndTellsWhatItWould) {
    filed("2026-12-14", "A.INP", Cause::NotReady);
    filed("2026-12-14", "B.INP", Cause::NotReady, true, 1765700000001);
    ASSERT_TRUE(platform::writeFile(platform::joinPath(cfg_.WatchDir, "A.INP"), "taken").ok());
    // The code is 0 although both receipts are still in the error folder: a dry run answers as the
    // real run would.
    EXPECT_EQ(run({"--dry-run"}), 0) << out_.text();
    EXPECT_EQ(inbox(), std::vector<std::string>{"A.INP"});
    EXPECT_TRUE(inError("2026-12-14", "A.INP.error.txt"));
    // The target named is already the free one, A~2.INP, because A.INP is taken in the inbox.
    EXPECT_NE(out_.text().find("would move 2026-12-14/A.INP (not-ready) to " +
                               platform::joinPath(cfg_.WatchDir, "A~2.INP")),
              std::string::npos)
        << out_.text();
    EXPECT_NE(out_.text().find("Would move 2, 0 left"), std::string::npos) << out_.text();
}

TEST_F(RequeueTest, RangeSelectsTheDatedFolders) {
    filed("2026-12-01", "OLD.INP", Cause::NotReady);
    filed("2026-12-10", "MID.INP", Cause::NotReady);
    // This is the day of kNow, so the case with FROM alone also checks that today itself is
    // included.
    filed("2026-12-15", "NEW.INP", Cause::NotReady);
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> moved;
    };
    for (const Case& c : std::vector<Case>{
             {{"2026-12-10", "2026-12-10"}, {"MID.INP"}},
             {{"2026-12-11"}, {"NEW.INP"}},  // to today
             {{}, {"MID.INP", "NEW.INP", "OLD.INP"}},
         }) {
        // Receipts in folders outside the range do not count as left behind: the first case gives
        // 0 with OLD.INP and NEW.INP still filed.
        EXPECT_EQ(run(c.args), 0) << out_.text();
        auto names = inbox();
        EXPECT_EQ(names, c.moved);
        // Frees the name in the inbox; otherwise the next case would move the receipt under a "~2"
        // name and the lists would differ.
        for (const auto& n : names) ASSERT_TRUE(platform::removeFile(platform::joinPath(cfg_.WatchDir, n)).ok());
        // Put them back for the next case.
        for (const auto& n : names) {
            const std::string day = n == "OLD.INP" ? "2026-12-01" : n == "MID.INP" ? "2026-12-10" : "2026-12-15";
            // Only the receipt is written back, with no reason file and no new journal line. The
            // line from filed() names the same folder and file, and the next case expects the
            // receipt to move on its strength.
            ASSERT_TRUE(platform::writeFile(platform::joinPath(platform::joinPath(cfg_.ErrorDir, day), n), "x").ok());
        }
    }
}

TEST_F(RequeueTest, CannotRunGivesTwo) {
    filed("2026-12-14", "A.INP", Cause::NotReady);
    // In turn: a month that does not exist, FROM after TO, an unknown option, and one date too
    // many.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"2026-13-01"}, {"2026-12-10", "2026-12-01"}, {"--later"}, {"2026-12-01", "2026-12-02", "2026-12-03"}}) {
        EXPECT_EQ(run(args), 2) << args[0];
    }
    {
        // Held by this same process, so the lock must also shut out a second holder within one
        // process, as the two threads of the next test need. It is released at the end of the
        // block, which lets the last run succeed.
        auto held = platform::lockFolder(platform::joinPath(cfg_.ErrorDir, kRequeueLockName));
        ASSERT_TRUE(held.ok());
        EXPECT_EQ(run(), 2);
        EXPECT_NE(out_.text().find("another requeue or repair"), std::string::npos) << out_.text();
    }
    EXPECT_TRUE(inError("2026-12-14", "A.INP"));
    EXPECT_EQ(run(), 0);
}

TEST_F(RequeueTest, TwoAtOnceMoveEachFileOnce) {
    constexpr int kFiles = 30;
    for (int i = 0; i < kFiles; ++i)
        filed("2026-12-14", fmt::format("R{:02}.INP", i), Cause::NotReady, true, 1765700000000 + i);
    // Each thread has its own sink and its own slot in codes, so the two share only the folders,
    // the journal and fixture data they read. The results are read after both joins.
    MemorySink outs[2];
    int codes[2] = {-1, -1};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] { codes[t] = runRequeue(cfg_, site_.str(), RequeueOptions{}, outs[t], kNow); });
    for (auto& th : threads) th.join();
    // Which code a thread gets depends on timing: 2 when it finds the lock held, 0 when it runs
    // alone, even if the other has already moved everything.
    for (int code : codes) EXPECT_TRUE(code == 0 || code == 2) << code;
    EXPECT_EQ(inbox().size(), static_cast<std::size_t>(kFiles));  // no "~2": none moved twice
    // Counted over both outputs, since either thread may do the moving. The spaces around the word
    // keep the summary line, "Moved 30, ...", out of the count.
    std::size_t movedLines = 0;
    for (auto& o : outs)
        for (std::size_t at = o.text().find("  moved  "); at != std::string::npos; at = o.text().find("  moved  ", at + 1))
            ++movedLines;
    EXPECT_EQ(movedLines, static_cast<std::size_t>(kFiles));
}

}  // namespace
}  // namespace kvx::records
