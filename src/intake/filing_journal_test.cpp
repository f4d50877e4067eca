// The filing journal: what is appended reads back, a full journal is set aside and old
// ones pruned, and a crash's cut line never stops a reader.
#include <gtest/gtest.h>

#include "common/testing.h"
#include "intake/filing_journal.h"
#include "json/read.h"
#include "platform/fs.h"

namespace kvx::filings {
namespace {

// Outcome, certainlyUnsigned and reason all follow from the cause: Signed gives an archived entry
// with an empty reason, and every other cause an error entry that is certainly unsigned. Tests
// that need other values overwrite the fields afterwards.
FilingEntry entry(const std::string& name, std::int64_t atMs, Cause cause = Cause::NotReady) {
    FilingEntry e;
    e.stamp(TimePoint(std::chrono::milliseconds(atMs)));
    e.name = name;
    e.dir = "/site/error/2026-12-15";
    e.outcome = cause == Cause::Signed ? Outcome::Archived : Outcome::Error;
    e.cause = cause;
    e.certainlyUnsigned = cause != Cause::Signed;
    e.reason = cause == Cause::Signed ? "" : "POS terminal not ready: down";
    e.terminal = "uid:ABCD1234";
    e.terminalId = "T1";
    return e;
}

// Collects the filings in the order forEachFiling visits them; the callback returns true so that
// the visit goes on to the end. A failed read marks the test as failed but still returns what was
// collected, and `report` is then left untouched.
std::vector<FilingEntry> readAll(const std::string& dir, ReadReport* report = nullptr) {
    std::vector<FilingEntry> out;
    auto r = forEachFiling(dir, [&](const FilingEntry& e) {
        out.push_back(e);
        return true;
    });
    EXPECT_TRUE(r.ok()) << (r ? "" : r.error().text());
    if (r && report) *report = *r;
    return out;
}

std::vector<std::string> namesOf(const std::vector<FilingEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
}

TEST(FilingJournal, EveryFieldReadsBack) {
    kvx::testing::TempDir dir;
    FilingEntry full = entry("R0001~2.INP", 1765790430123, Cause::Signed);
    full.invoice = "ABCD1234-ABCD1234-40";
    full.sdcDateTime = "2026-12-15T10:20:30.100+01:00";
    full.sentAt = "2026-12-15T10:20:29.900+01:00";
    full.lastKnownNumber = "ABCD1234-ABCD1234-39";
    full.request = json::parse(R"({"invoiceRequest":{"cashier":"Ана","payment":[{"amount":2.4}]}})").value();
    FilingEntry plain = entry("ČAJ.INP", 1765790431000, Cause::FileNotReady);
    // The quotes and the line break must be escaped when written; a raw line break would split
    // this filing in two and make the newline count below 3.
    plain.reason = "a \"quoted\"\nreason";

    for (const auto& e : {full, plain}) ASSERT_TRUE(appendFiling(journalPath(dir.str()), e).ok());
    const auto got = readAll(dir.str());
    ASSERT_EQ(got.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const FilingEntry& want = i == 0 ? full : plain;
        // Comparing the written forms covers each field that lineOf writes, so a new field is
        // checked here only once lineOf includes it.
        EXPECT_EQ(lineOf(got[i]), lineOf(want));
    }
    EXPECT_EQ(got[0].cause, Cause::Signed);
    EXPECT_FALSE(got[1].request.has_value());
    // One line each, starting with the filing time.
    const auto text = platform::readFile(journalPath(dir.str())).value();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    // Searching backwards from position 0 can match only at the very start, so this is a "starts
    // with" test.
    EXPECT_EQ(text.rfind(R"({"at":")", 0), 0u);
}

TEST(FilingJournal, CausesKeepTheirTexts) {
    // The list is written out by hand: a new Cause has to be added here to have its round trip
    // checked.
    for (Cause c : {Cause::Signed, Cause::NotReady, Cause::FileNotReady, Cause::NeverSent, Cause::PinRefused,
                    Cause::NotSigned, Cause::Refused, Cause::ServerError, Cause::ParseError,
                    Cause::RefundLookupFailed, Cause::NotAReceipt,
                    Cause::Unknown})
        EXPECT_EQ(causeFromText(causeText(c)), c) << causeText(c);
    // A text that matches no cause reads as Unknown instead of being an error.
    EXPECT_EQ(causeFromText("signed-by-a-newer-version"), Cause::Unknown);
}

TEST(FilingJournal, RotatesWhenFullAndPrunesOnlyOldSetAsideFiles) {
    // 64 bits are needed: 401 days are 34,646,400,000 ms, more than a 32-bit integer holds.
    constexpr std::int64_t kDay = 24 * 3600 * 1000;
    struct Case {
        const char* what;
        std::int64_t maxBytes;
        int maxBackups;
        int appends;
        std::int64_t step;     // time between two appends
        // The live journal is not counted, so six appends with one line per file leave five.
        std::size_t setAside;  // set-aside files left
    };
    // A set-aside file goes only when it is both beyond maxBackups and over 400 days old. In the
    // last case files are set aside on days 250, 500 and 750; on day 750 they are 500, 250 and 0
    // days old, so one goes and two stay. In the 1000-byte case, two set-aside files for 12
    // appends mean four or five lines per file, so a change to the size of entry() can change that
    // count.
    for (const Case& c : std::initializer_list<Case>{
             {"never rotates", 0, 3, 6, 0, 0},
             {"one line per file, none pruned while young", 1, 0, 6, 0, 5},
             {"room for several lines", 1000, 10, 12, 0, 2},
             {"old ones beyond MaxBackups go", 1, 1, 4, 401 * kDay, 1},
             {"old ones within MaxBackups stay", 1, 3, 4, 401 * kDay, 3},
             {"only the one over 400 days old goes", 1, 0, 4, 250 * kDay, 2},
         }) {
        kvx::testing::TempDir dir;
        std::int64_t tick = 1765790430000;
        Rotation rot;
        rot.maxBytes = c.maxBytes;
        rot.maxBackups = c.maxBackups;
        // Two rotations in one millisecond must not collide when the clock stands still.
        rot.clock = [&] { return TimePoint(std::chrono::milliseconds(tick)); };
        // The clock reads `tick` by reference, so it moves on by `step` after each append, and the
        // entry's own time agrees with the time the rotation sees.
        for (int i = 0; i < c.appends; ++i, tick += c.step)
            ASSERT_TRUE(appendFiling(journalPath(dir.str()), entry(fmt::format("R{:04}.INP", i), tick), rot).ok());
        std::size_t setAside = 0;
        const auto names = platform::listDir(dir.str(), "*");
        ASSERT_TRUE(names.ok());
        for (const auto& n : *names) setAside += isRotatedName(n);
        EXPECT_EQ(setAside, c.setAside) << c.what;
        // What is kept reads back in the order written, the newest lines last.
        const auto read = namesOf(readAll(dir.str()));
        ASSERT_FALSE(read.empty()) << c.what;
        EXPECT_EQ(read.back(), fmt::format("R{:04}.INP", c.appends - 1)) << c.what;
        // The numbers are padded to four digits, so text order equals the order written, even
        // where pruning removed the earliest names.
        EXPECT_TRUE(std::is_sorted(read.begin(), read.end())) << c.what;
        // With the clock standing still no file grows old enough to be pruned, so every appended
        // line must be read back.
        if (c.step == 0) {
            EXPECT_EQ(read.size(), static_cast<std::size_t>(c.appends)) << c.what;
        }
    }
}

// The log's MaxBackups does not decide how long the journal's lines are kept: requeue and
// reconcile need a receipt's own line for as long as the receipt may be looked at.
TEST(FilingJournal, SetAsideJournalsOutliveMaxBackups) {
    kvx::testing::TempDir dir;
    Rotation rot;
    rot.maxBytes = 1;
    // If the count alone decided, no set-aside file would survive; here the oldest is only two
    // days old at the last append.
    rot.maxBackups = 0;
    std::int64_t tick = 1765790430000;
    rot.clock = [&] { return TimePoint(std::chrono::milliseconds(tick)); };
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(appendFiling(journalPath(dir.str()), entry(fmt::format("R{:04}.INP", i), tick), rot).ok());
        tick += 24 * 3600 * 1000;
    }
    EXPECT_EQ(namesOf(readAll(dir.str())), (std::vector<std::string>{"R0000.INP", "R0001.INP", "R0002.INP", "R0003.INP"}));
}

// A journal set aside while the agent's clock ran fast, and the next one after it was set
// right: they are read in the order they were written.
TEST(FilingJournal, SetAsideJournalsReadInTheOrderWrittenWhenTheClockWentBack) {
    kvx::testing::TempDir dir;
    Rotation rot;
    rot.maxBytes = 1;
    rot.maxBackups = 10;
    // Starts one hour fast. Relative to the right time, the four appends happen at 3600 s, 3601 s,
    // 2 s and 3 s, so R0000 is set aside at 3601 s, R0001 at 2 s and R0002 at 3 s. Ordering the
    // files by those times alone would read R0000 after R0002.
    std::int64_t tick = 1765790430000 + 3600 * 1000;
    rot.clock = [&] { return TimePoint(std::chrono::milliseconds(tick)); };
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(appendFiling(journalPath(dir.str()), entry(fmt::format("R{:04}.INP", i), tick), rot).ok());
        if (i == 1) tick -= 3600 * 1000;  // set right
        tick += 1000;
    }
    EXPECT_EQ(namesOf(readAll(dir.str())), (std::vector<std::string>{"R0000.INP", "R0001.INP", "R0002.INP", "R0003.INP"}));
}

TEST(FilingJournal, RotatedNamesAreRecognised) {
    const std::string name = rotatedName(TimePoint(std::chrono::milliseconds(1765790430123)));
    EXPECT_TRUE(isRotatedName(name)) << name;
    for (const char* n : {"filings-20261215-102030-123~2.jsonl", "filings-20261215-102030-123.jsonl"})
        EXPECT_TRUE(isRotatedName(n)) << n;
    // Refused in turn: the live journal's name, a missing millisecond part, the suffix ~0, a
    // letter in place of a digit, and another extension.
    for (const char* n : {"filings.jsonl", "filings-20261215-102030.jsonl", "filings-20261215-102030-123~0.jsonl",
                          "filings-2026121x-102030-123.jsonl", "filings-20261215-102030-123.json"})
        EXPECT_FALSE(isRotatedName(n)) << n;
}

TEST(FilingJournal, DamagedLinesArePassedOver) {
    const std::string a = lineOf(entry("A.INP", 1)), b = lineOf(entry("B.INP", 2)), c = lineOf(entry("C.INP", 3));
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> names;
        // Whole lines that cannot be read as a filing, such as one whose name is a number. A piece
        // left by a crash counts under `cut` instead.
        std::size_t bad;
        std::size_t cut;
    };
    // In the run-on case the piece of B has no line break, so C follows it on the same line; C
    // must still be read, and only the piece is counted as cut.
    for (const Case& k : std::vector<Case>{
             {"whole", a + "\n" + b + "\n", {"A.INP", "B.INP"}, 0, 0},
             {"last line cut by a crash", a + "\n" + b.substr(0, 30), {"A.INP"}, 0, 1},
             {"cut line run on by the next append", a + "\n" + b.substr(0, 30) + c + "\n", {"A.INP", "C.INP"}, 0, 1},
             {"unreadable middle line", a + "\n{\"name\":3}\n" + c + "\n", {"A.INP", "C.INP"}, 1, 0},
             {"text that is no JSON", a + "\nhello\n" + c + "\n", {"A.INP", "C.INP"}, 1, 0},
             {"empty lines", "\n" + a + "\n\n", {"A.INP"}, 0, 0},
         }) {
        kvx::testing::TempDir dir;
        // Written directly, because the damaged text has to be on disk exactly as given.
        ASSERT_TRUE(platform::writeFile(journalPath(dir.str()), k.text).ok());
        ReadReport report;
        EXPECT_EQ(namesOf(readAll(dir.str(), &report)), k.names) << k.what;
        EXPECT_EQ(report.bad.size(), k.bad) << k.what;
        EXPECT_EQ(report.cutLines, k.cut) << k.what;
        if (!report.bad.empty()) {
            // Lines are counted from 1; both cases with a bad line have it second.
            EXPECT_EQ(report.bad[0].line, 2u) << k.what;
        }
    }
}

TEST(FilingJournal, MissingJournalIsEmptyAndAVisitCanStop) {
    kvx::testing::TempDir dir;
    // readAll also expects success, so a missing journal must be an empty result and not an error.
    EXPECT_TRUE(readAll(dir.str()).empty());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(appendFiling(journalPath(dir.str()), entry("X.INP", i)).ok());
    int seen = 0;
    // The callback returns true at the first filing and false at the second, so the third is never
    // visited; stopping early still counts as success.
    ASSERT_TRUE(forEachFiling(dir.str(), [&](const FilingEntry&) { return ++seen < 2; }).ok());
    EXPECT_EQ(seen, 2);
}

TEST(FilingJournal, AppendsFromManyThreadsStayWholeLines) {
    kvx::testing::TempDir dir;
    Rotation rot;
    rot.maxBytes = 2000;
    // 100 lines can cause at most 99 rotations, so the number of backups never reaches this limit
    // and no line is lost to pruning.
    rot.maxBackups = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // The result is ignored here because a failed append shows up below as fewer than 100
            // lines. The small size limit makes rotations happen while other threads are
            // appending.
            for (int i = 0; i < 25; ++i)
                (void)appendFiling(journalPath(dir.str()), entry(fmt::format("T{}-{:02}.INP", t, i), i), rot);
        });
    // The threads use `dir` and `rot` by reference, so they must have ended before the count and
    // before those objects are destroyed.
    for (auto& th : threads) th.join();
    ReadReport report;
    EXPECT_EQ(readAll(dir.str(), &report).size(), 100u);
    EXPECT_TRUE(report.bad.empty());
    EXPECT_EQ(report.cutLines, 0u);
}

}  // namespace
}  // namespace kvx::filings
