// A repair cut off at a state that no crash point of one run reaches: someone else's filing
// took its name meanwhile, its receipt was taken away, its reason file's name went to
// another receipt. The next resume finishes it without touching what is not its own.
#include <gtest/gtest.h>

#include <functional>

#include "common/testing.h"
#include "intake/ledger.h"
#include "intake/repair.h"
#include "platform/fs.h"

namespace kvx::filings {
namespace {

// Each case plants a hand-written repair record with its receipt and reason file, changes the
// folders as a crash or another filing would have left them, and calls resumeRepair on the folder
// that holds the record. Shared expectations then look at the result, the archive, the journal and
// the record, the case's own check looks at the files it touched, and a second resume must find
// nothing. The cases share one temporary folder, so each depends on its being emptied first.
const std::string kAnswer = R"({"invoiceNumber":"ABCD1234-ABCD1234-2"})";

// Members are public: the table's steps call them on the fixture.
class RepairTest : public ::testing::Test {
public:
    RepairTest() {
        (void)platform::createDirs(errorDir());
        (void)platform::createDirs(archiveDir());
    }
    std::string errorDir() const { return site_.str("error/2026-12-14"); }
    std::string archiveDir() const { return site_.str("archive/2026-12-14"); }
    std::string source() const { return platform::joinPath(errorDir(), "X.INP"); }
    std::string target(const std::string& name = "X.INP") const { return platform::joinPath(archiveDir(), name); }

    // The receipt in the error folder and the record of a repair of it that did nothing yet.
    void pendingRepair() {
        ASSERT_TRUE(platform::writeFile(source(), "S;X;1.20;2;;;2;;\nT;0\n").ok());
        ASSERT_TRUE(platform::writeFile(source() + ".error.txt", "Reason: no answer\n").ok());
        FilingEntry e;
        // Noon UTC of the day in both folder names, fixed so that the entry does not depend on the
        // clock.
        e.stamp(TimePoint(std::chrono::milliseconds(1797249600000)));
        e.name = "X.INP";
        e.outcome = Outcome::Archived;
        e.cause = Cause::Signed;
        e.invoice = "ABCD1234-ABCD1234-2";
        json::Value j = json::Value::object();
        j["source"] = source();
        j["target"] = target();
        j["invoice"] = e.invoice;
        // False lets a resume leave a taken name for the next free one, which the case that ends
        // at X~2.INP needs; true would mean that the answer found there belongs to this receipt.
        j["intoCutOffFiling"] = false;
        // Both digests are taken from the files as they lie here, so a later file of the same name
        // with other content can be told from the one recorded.
        j["inpDigest"] = ledger::contentDigest(platform::readFile(source()).value());
        j["reasonDigest"] = ledger::contentDigest(platform::readFile(source() + ".error.txt").value());
        // Pairs of suffix and content, the answer first. The contents travel in the record, so a
        // resume can write a side file that the crash prevented.
        j["sides"] = json::Value::array({json::Value::array({".response.json", kAnswer}),
                                          json::Value::array({".receipt.txt", "== receipt 2 =="})});
        j["entry"] = lineOf(e);
        // Written straight to disk and not through fileRepair, which would carry the repair out at
        // once; the key names must stay those that resumeRepair reads.
        ASSERT_TRUE(platform::writeFile(site_.str(std::string(kPendingRepairName)), j.dump()).ok());
    }

    int journalLines() const {
        int n = 0;
        (void)forEachFiling(site_.str(), [&](const FilingEntry&) { return ++n, true; });
        return n;
    }

    kvx::testing::TempDir site_;
};

TEST_F(RepairTest, AResumeFinishesWhatIsItsOwnOnly) {
    struct Case {
        const char* what;
        std::function<void(RepairTest&)> meanwhile;
        std::string archived;  // empty: undone
        std::function<void(RepairTest&)> check;
    };
    const std::vector<Case> cases{
        {"nothing done yet", [](RepairTest&) {}, "X.INP",
         [](RepairTest& t) {
             EXPECT_TRUE(platform::exists(t.source() + ".repaired.txt"));
             EXPECT_EQ(platform::readFile(t.target() + ".receipt.txt").value(), "== receipt 2 ==");
         }},
        {"another receipt's filing took the name",
         [](RepairTest& t) {
             // Only the side file is there, no X.INP: an answer with a foreign invoice number is
             // enough to make the name taken.
             ASSERT_TRUE(platform::writeFile(t.target() + ".response.json", "{\"invoiceNumber\":\"OTHER-9\"}").ok());
         },
         "X~2.INP",
         [](RepairTest& t) {
             EXPECT_EQ(platform::readFile(t.target() + ".response.json").value(), "{\"invoiceNumber\":\"OTHER-9\"}");
             EXPECT_FALSE(platform::exists(t.target() + ".receipt.txt"));
         }},
        {"the receipt was taken away after the side files were written",
         [](RepairTest& t) {
             // This answer is the repair's own, so the undo deletes it, while the reason file
             // stays in the error folder.
             ASSERT_TRUE(platform::writeFile(t.target() + ".response.json", kAnswer).ok());
             ASSERT_TRUE(platform::removeFile(t.source()).ok());
         },
         "",
         [](RepairTest& t) {
             EXPECT_FALSE(platform::exists(t.target() + ".response.json"));
             EXPECT_TRUE(platform::exists(t.source() + ".error.txt"));
         }},
        {"moved, and the reason file's name went to another receipt since",
         [](RepairTest& t) {
             ASSERT_TRUE(platform::writeFile(t.target() + ".response.json", kAnswer).ok());
             // The source is gone as in the case before, but the receipt lies at the target, so
             // the repair is completed and not undone; the .receipt.txt still lacking is added.
             ASSERT_TRUE(platform::renameNoReplace(t.source(), t.target()).ok());
             ASSERT_TRUE(platform::writeFile(t.source() + ".error.txt", "Reason: another X\n").ok());
         },
         "X.INP",
         [](RepairTest& t) {
             EXPECT_EQ(platform::readFile(t.source() + ".error.txt").value(), "Reason: another X\n");
             EXPECT_EQ(platform::readFile(t.target() + ".receipt.txt").value(), "== receipt 2 ==");
         }},
    };
    for (const Case& c : cases) {
        // The constructor ran once for the whole table, so the folders it made are removed and
        // made again to keep one case's files out of the next.
        std::filesystem::remove_all(site_.path());
        (void)platform::createDirs(errorDir());
        (void)platform::createDirs(archiveDir());
        pendingRepair();
        c.meanwhile(*this);
        auto r = resumeRepair(site_.str());
        ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().text();
        ASSERT_TRUE(r->has_value()) << c.what;
        const ResumedRepair& done = **r;
        EXPECT_EQ(done.error, "") << c.what;
        EXPECT_EQ(platform::baseName(done.archived), c.archived) << c.what;
        if (c.archived.empty()) {
            EXPECT_NE(done.why.find("no longer in the error directory"), std::string::npos) << c.what << done.why;
            EXPECT_EQ(journalLines(), 0) << c.what;
        } else {
            EXPECT_TRUE(platform::exists(target(c.archived))) << c.what;
            EXPECT_EQ(platform::readFile(target(c.archived) + ".response.json").value(), kAnswer) << c.what;
            EXPECT_FALSE(platform::exists(source())) << c.what;
            EXPECT_EQ(journalLines(), 1) << c.what;
        }
        EXPECT_FALSE(platform::exists(site_.str(std::string(kPendingRepairName)))) << c.what;
        c.check(*this);
        // Nothing left to resume, and the journal's line is not written twice.
        auto again = resumeRepair(site_.str());
        ASSERT_TRUE(again.ok()) << c.what;
        EXPECT_FALSE(again->has_value()) << c.what;
    }
}

}  // namespace
}  // namespace kvx::filings
