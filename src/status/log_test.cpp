/*
 * Checks the logger's line format, sinks and thread use against in-memory sinks, then log file
 * rotation against real files in temporary directories. Several logger tests match the whole text
 * a sink collected, so a missing or extra line feed fails them. The rotation tests write lines
 * through an append sink, find the set-aside files by name and read them back with the current
 * file last, which gives the lines in the order written. A clock and a rename function passed in
 * through LogRotation make names and failures repeatable.
 */
#include "status/log.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "common/testing.h"
#include "platform/fs.h"

namespace kvx {
namespace {

// Reads the system clock at each call, so the tests that pass it match a stamp by the shape of its
// digits and not by its value.
platform::TimePoint fixedNow() { return std::chrono::system_clock::now(); }

TEST(Logger, FormatsLinesWithPrefixStampAndOneLineFeed) {
    auto sink = std::make_shared<MemorySink>();
    Logger log("[KVX-Agent] ", {sink}, fixedNow);
    log.print("plain");
    log.print("ends with newline\n");
    log.printf("Retry {}/{} after {}: {}", 1, 3, "1s", "boom");
    log.print("two\nlines");
    // regex_match has to cover the whole text: the second message keeps its own line feed and gets
    // no further one, and the line feed inside the fourth stays, with no prefix or stamp before
    // "lines".
    std::regex re(
        "\\[KVX-Agent\\] \\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d plain\n"
        "\\[KVX-Agent\\] [0-9/]{10} [0-9:]{8} ends with newline\n"
        "\\[KVX-Agent\\] [0-9/]{10} [0-9:]{8} Retry 1/3 after 1s: boom\n"
        "\\[KVX-Agent\\] [0-9/]{10} [0-9:]{8} two\nlines\n");
    EXPECT_TRUE(std::regex_match(sink->text(), re)) << sink->text();
}

TEST(Logger, StandardErrorLoggerHasNoPrefix) {
    auto sink = std::make_shared<MemorySink>();
    Logger log("", {sink}, fixedNow);
    log.print("Created default config.ini - please configure and restart");
    EXPECT_TRUE(std::regex_match(
        sink->text(), std::regex("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Created default config.ini - "
                                 "please configure and restart\n")));
}

TEST(Logger, WritesEveryDestinationInOrder) {
    auto a = std::make_shared<MemorySink>(), b = std::make_shared<MemorySink>();
    Logger log("[KVX-Agent] ", {a, b}, fixedNow);
    log.print("x");
    EXPECT_EQ(a->text(), b->text());
}

TEST(Logger, ConcurrentLinesNeverInterleave) {
    auto sink = std::make_shared<MemorySink>();
    Logger log("[KVX-Agent] ", {sink}, fixedNow);
    const std::string a(300, 'a'), b(300, 'b');
    std::thread t1([&] { for (int i = 0; i < 500; ++i) log.print(a); });
    std::thread t2([&] { for (int i = 0; i < 500; ++i) log.print(b); });
    t1.join();
    t2.join();
    std::istringstream in(sink->text());
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        // The prefix "[KVX-Agent] " (12) and "YYYY/MM/DD HH:MM:SS " (20) make 32 characters; the
        // rest must be one thread's whole message. A shorter line makes substr throw, which fails
        // the test too.
        std::string msg = line.substr(32);
        EXPECT_TRUE(msg == a || msg == b);
    }
    EXPECT_EQ(count, 1000);
}

TEST(Logger, StampFollowsTheClockFromSecondToSecond) {
    using namespace std::chrono;
    const platform::TimePoint base = sys_days{year{2025} / 12 / 31} + hours{23} + minutes{59} + seconds{58};
    // Within one second, across seconds, across the year's end, and back in time.
    const std::vector<platform::TimePoint> times = {
        base, base + milliseconds{400}, base + milliseconds{999}, base + seconds{1},
        base + seconds{2} + milliseconds{1}, base + seconds{2} + milliseconds{500}, base};
    size_t next = 0;
    auto sink = std::make_shared<MemorySink>();
    // The clock reads `times` through `next`, captured by reference, so the loop below sets the
    // time of each line; `next` has to stay within the vector while a line is printed.
    Logger log("", {sink}, [&] { return times[next]; });
    std::string expected;
    for (next = 0; next < times.size(); ++next) {
        log.printf("line {}", next);
        // logStamp works out each stamp afresh, so one the logger wrongly kept from the line
        // before shows as a difference, for instance at base + 1 s, or at the last entry, which
        // goes back from base + 2.5 s to base.
        expected += logStamp(times[next]) + " line " + std::to_string(next) + "\n";
    }
    EXPECT_EQ(sink->text(), expected);
}

// A sink that records what reaches it but says it keeps nothing.
class DiscardingSink : public MemorySink {
public:
    bool keepsText() const override { return false; }
};

TEST(Logger, SkipsLinesOnlyWhenNoDestinationKeepsThem) {
    auto discarding = std::make_shared<DiscardingSink>();
    auto keeping = std::make_shared<MemorySink>();
    Logger quiet("[KVX-Agent] ", {discarding, std::make_shared<NullSink>()}, fixedNow);
    EXPECT_FALSE(quiet.enabled());
    quiet.print("plain");
    quiet.printf("formatted {}", 1);
    // This sink records whatever reaches it, so an empty text proves that both calls were dropped
    // before any write.
    EXPECT_EQ(discarding->text(), "");

    Logger mixed("[KVX-Agent] ", {discarding, keeping}, fixedNow);
    EXPECT_TRUE(mixed.enabled());
    mixed.printf("formatted {}", 2);
    EXPECT_NE(keeping->text().find(" formatted 2\n"), std::string::npos);
    EXPECT_EQ(discarding->text(), keeping->text());  // every destination gets the line
}

// ---- the log file's rotation ----

using testing::TempDir;
using namespace std::chrono_literals;

// A fixed moment: rotations within it still get names one millisecond apart.
const platform::TimePoint kRotationTime = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + 10h + 20min + 30s + 123ms;

// Gives the tests a value built apart from rotatedLogName. The time is local, its parts are joined
// by '-' because Windows file names can't hold ':', and the nanoseconds are cut to milliseconds:
// 123000000 / 1000000 gives "123", while 7 ms would give "007".
std::string stampText(platform::TimePoint t) {
    auto lt = platform::toLocal(t);
    return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", lt.year, lt.month, lt.day, lt.hour, lt.minute,
                       lt.second, lt.nanos / 1000000);
}

TEST(LogRotation, NamesTheSetAsideFileByStemTimeAndExtension) {
    const std::string stamp = stampText(kRotationTime);
    EXPECT_EQ(stamp.substr(stamp.size() - 4), ".123");  // the milliseconds, whatever the zone
    struct Case { std::string file, want; };
    // The stamp goes before the last dot, so "my.agent.txt" splits into "my.agent" and ".txt". A
    // name with no dot, or with its one dot in front, counts as all stem and gets the stamp at its
    // end.
    for (const Case& c : std::vector<Case>{{"agent.log", "agent-" + stamp + ".log"},
                                           {"agent", "agent-" + stamp},
                                           {"my.agent.txt", "my.agent-" + stamp + ".txt"},
                                           {".log", ".log-" + stamp}}) {
        EXPECT_EQ(rotatedLogName(c.file, kRotationTime), c.want) << c.file;
        EXPECT_TRUE(isRotatedLogName(c.want, c.file)) << c.want;
    }
}

TEST(LogRotation, TakesOnlyNamesOfTheExactSetAsideForm) {
    // Near misses: no stamp, a stamp without its time, a doubled hyphen, text after the extension,
    // a letter among the milliseconds, ':' or a space as separator, another stem or extension, and
    // a capital letter.
    for (std::string_view name : {"agent.log", "agent-old.log", "agent-2026-12-15.log", "agent--2026-12-15T10-20-30.123.log",
                                  "agent-2026-12-15T10-20-30.123.log.bak", "agent-2026-12-15T10-20-30.12x.log",
                                  "agent-2026-12-15T10:20:30.123.log", "agent-2026-12-15 10-20-30.123.log",
                                  "other-2026-12-15T10-20-30.123.log", "agent-2026-12-15T10-20-30.123.txt",
                                  "Agent-2026-12-15T10-20-30.123.log"})
        EXPECT_FALSE(isRotatedLogName(name, "agent.log")) << name;
    EXPECT_TRUE(isRotatedLogName("agent-2000-01-01T00-00-00.000.log", "agent.log"));
}

// The set-aside files of `dir`/agent.log, oldest first.
std::vector<std::string> backupsIn(const TempDir& dir) {
    std::vector<std::string> out;
    // No sorting follows: "oldest first" rests on listDir giving names in ascending order, where a
    // stamp running from year down to millisecond puts earlier files first.
    auto names = platform::listDir(dir.str(), "*");
    EXPECT_TRUE(names);
    if (names)
        for (auto& n : *names)
            if (isRotatedLogName(n, "agent.log")) out.push_back(n);
    return out;
}

std::string contentOf(const std::string& path) {
    auto text = platform::readFile(path);
    return text ? *text : "<missing>";
}

// A line of exactly `width` bytes with the line feed.
std::string fixedLine(int n, size_t width = 40) {
    std::string line = "line " + std::to_string(n);
    line.resize(width - 1, '.');
    return line + "\n";
}

LogRotation rotationOf(std::int64_t maxBytes, int maxBackups, Clock clock = systemNow, int retryAfterLines = 64) {
    LogRotation r;
    r.maxBytes = maxBytes;
    r.maxBackups = maxBackups;
    r.clock = std::move(clock);
    r.retryAfterLines = retryAfterLines;
    return r;
}

std::shared_ptr<TextSink> mustOpen(const std::string& path, LogRotation rotation) {
    auto sink = openAppendSink(path, std::move(rotation));
    EXPECT_TRUE(sink) << sink.error().text();
    return *sink;
}

TEST(LogRotation, SetsTheFileAsideBeforeTheLineThatWouldPassTheSize) {
    // 40-byte lines; each case: the limit, the file's size before the sink opens, and the
    // files expected afterwards (set-aside ones oldest first, the current one last) as
    // numbers of lines ("p" for the earlier content).
    struct Case { std::int64_t maxBytes; int before; int lines; std::vector<std::string> files; };
    const std::vector<Case> cases = {
        {100, 0, 5, {"12", "34", "5"}},          // 120 would pass 100
        {80, 0, 5, {"12", "34", "5"}},           // exactly 80 fits
        {100, 90, 3, {"p", "12", "3"}},          // the size on opening counts
        {30, 0, 3, {"1", "2", "3"}},             // a line above the limit alone in a file
        {0, 0, 5, {"12345"}},                    // no limit: one file as ever
        {-1, 90, 3, {"p123"}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir.str("agent.log");
        const std::string earlier(static_cast<size_t>(c.before), 'p');
        if (c.before) {
            ASSERT_TRUE(platform::writeFile(path, earlier));
        }
        auto sink = mustOpen(path, rotationOf(c.maxBytes, 100, [] { return kRotationTime; }));
        for (int i = 1; i <= c.lines; ++i) sink->write(fixedLine(i));

        std::vector<std::string> want;
        for (const std::string& f : c.files) {
            std::string text;
            for (char ch : f) text += ch == 'p' ? earlier : fixedLine(ch - '0');
            want.push_back(text);
        }
        std::vector<std::string> got;
        const auto backups = backupsIn(dir);
        for (size_t i = 0; i < backups.size(); ++i) {
            // The clock stands still, so later rotations find the name taken and move on by a
            // millisecond: .123, then .124, then .125. The names stay unique and in order.
            EXPECT_EQ(backups[i], rotatedLogName("agent.log", kRotationTime + std::chrono::milliseconds(i)));
            got.push_back(contentOf(dir.str(backups[i])));
        }
        got.push_back(contentOf(path));
        EXPECT_EQ(got, want) << "limit " << c.maxBytes << ", before " << c.before;
    }
}

TEST(LogRotation, KeepsTheNewestBackupsAndNoForeignFileIsTouched) {
    const std::vector<std::string> foreign = {"agent-old.log", "agent-2020-01-01.log", "other-2020-01-01T00-00-00.000.log",
                                              "agent-2020-01-01T00-00-00.000.txt", "notes.txt"};
    const std::string oldBackup = "agent-2000-01-01T00-00-00.000.log";
    for (int maxBackups : {5, 2, 1, 0, -3}) {
        TempDir dir;
        for (const auto& f : foreign) ASSERT_TRUE(platform::writeFile(dir.str(f), f));
        ASSERT_TRUE(platform::writeFile(dir.str(oldBackup), "old"));
        // At a limit of 60 a second 40-byte line would make 80, so each line after the first sets
        // the one before it aside.
        auto sink = mustOpen(dir.str("agent.log"), rotationOf(60, maxBackups, [] { return kRotationTime; }));
        for (int i = 1; i <= 4; ++i) sink->write(fixedLine(i));  // three rotations

        std::vector<std::string> all = {oldBackup};
        for (int i = 0; i < 3; ++i) all.push_back(rotatedLogName("agent.log", kRotationTime + std::chrono::milliseconds(i)));
        // Of the four names in age order the last `keep` must remain: for 2 those ending in .124
        // and .125 before the extension, for 5 all four, for 0 and -3 none. Clamping comes before
        // the cast, since -3 as size_t would be huge.
        const size_t keep = std::min<size_t>(all.size(), static_cast<size_t>(std::max(maxBackups, 0)));
        EXPECT_EQ(backupsIn(dir), std::vector<std::string>(all.end() - keep, all.end())) << "keep " << maxBackups;
        for (const auto& f : foreign) EXPECT_EQ(contentOf(dir.str(f)), f) << f;
        EXPECT_EQ(contentOf(dir.str("agent.log")), fixedLine(4));
    }
}

// Every line of the log and its set-aside files, in the order written, per file.
std::vector<std::string> linesOfAllFiles(const TempDir& dir) {
    std::vector<std::string> lines;
    auto files = backupsIn(dir);
    files.push_back("agent.log");
    for (const auto& f : files) {
        std::istringstream in(contentOf(dir.str(f)));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
}

TEST(LogRotation, ConcurrentWritersLoseAndSplitNoLine) {
    TempDir dir;
    constexpr int kThreads = 4, kLines = 400;
    // 1000 backups are far more than this test makes, so no line goes with a deleted old file and
    // a gap can't be explained that way.
    auto sink = mustOpen(dir.str("agent.log"), rotationOf(2048, 1000));
    Logger log("[KVX-Agent] ", {sink});
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&log, t] {
            // i % 50 varies the line length, so rotations fall at different points, and lets the
            // check below work out how many x's a complete line must have.
            for (int i = 0; i < kLines; ++i) log.printf("writer {} line {} {}", t, i, std::string(static_cast<size_t>(i % 50), 'x'));
        });
    for (auto& th : threads) th.join();

    // 1600 lines of at least 49 bytes make over 78,000 bytes, so a limit of 2048 must give well
    // over 10 files.
    EXPECT_GT(backupsIn(dir).size(), 10u);
    const std::regex shape(R"(\[KVX-Agent\] [0-9/]{10} [0-9:]{8} writer (\d) line (\d+) (x*))");
    std::map<std::pair<int, int>, int> seen;
    for (const auto& line : linesOfAllFiles(dir)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
        const int t = std::stoi(m[1]), i = std::stoi(m[2]);
        EXPECT_EQ(m[3].length(), i % 50) << line;
        ++seen[{t, i}];
    }
    EXPECT_EQ(seen.size(), size_t{kThreads * kLines});
    for (const auto& [key, count] : seen) EXPECT_EQ(count, 1) << key.first << "/" << key.second;
    for (const auto& f : backupsIn(dir)) EXPECT_LE(platform::stat(dir.str(f))->size, 2048) << f;
}

TEST(LogRotation, FailedRenameKeepsWritingAndRetriesAfterSomeLines) {
    TempDir dir;
    const std::string path = dir.str("agent.log");
    int attempts = 0;
    LogRotation rotation = rotationOf(100, 10, [] { return kRotationTime; }, 3);
    rotation.rename = [&](const std::string& from, const std::string& to) -> Expected<void> {
        if (++attempts <= 2) return Error("rename: sharing violation");
        return platform::renameNoReplace(from, to);
    };
    auto sink = mustOpen(path, std::move(rotation));
    // Line 3 fails, 4-6 wait, 7 fails, 8-10 wait, 11 sets lines 1-10 aside.
    std::string want;
    for (int i = 1; i <= 11; ++i) {
        sink->write(fixedLine(i));
        want += fixedLine(i);
    }
    EXPECT_EQ(attempts, 3);
    ASSERT_EQ(backupsIn(dir).size(), 1u);
    EXPECT_EQ(contentOf(dir.str(backupsIn(dir)[0])) + contentOf(path), want);
    EXPECT_EQ(contentOf(path), fixedLine(11));
}

TEST(LogRotation, AViewerHoldingTheFileDelaysRotationWithoutLosingLines) {
    TempDir dir;
    const std::string path = dir.str("agent.log");
    auto sink = mustOpen(path, rotationOf(100, 10, systemNow, 2));
    sink->write(fixedLine(1));
    auto viewer = platform::openForViewing(path);
    ASSERT_TRUE(viewer) << viewer.error().text();
    int n = 1;
    while (n < 6) sink->write(fixedLine(++n));
    // Where the system lets the viewer block the rename (Windows), everything is still in
    // the one file; elsewhere the rotation has gone ahead. The XML report says which.
    const bool blocked = backupsIn(dir).empty();
    RecordProperty("rename_blocked_by_viewer", blocked ? "yes" : "no");
    if (blocked) {
        EXPECT_EQ(platform::stat(path)->size, 6 * 40);
    }
    std::fclose(*viewer);
    while (n < 9) sink->write(fixedLine(++n));  // past the lines waited before the next try
    EXPECT_FALSE(backupsIn(dir).empty());
    EXPECT_LE(platform::stat(path)->size, 100);
    std::vector<std::string> want;
    for (int i = 1; i <= n; ++i) want.push_back(fixedLine(i).substr(0, 39));
    EXPECT_EQ(linesOfAllFiles(dir), want);
}

}  // namespace
}  // namespace kvx
