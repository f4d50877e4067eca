/*
 * Exercises the file layer against the real file system, with path splitting and comparison
 * checked on plain strings. The disk tests each work in a fresh TempDir, prepare and inspect files
 * there with the standard library (put, slurp, entries) instead of the functions under test, and
 * so get an independent view of what a call left behind. Failures are checked by kind on both
 * systems, but the system's own wording only on POSIX, through expectText and kPosixTexts.
 * Permission checks go through EXPECT_MODE, which does nothing on Windows.
 */
#include "platform/fs.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace kvx::platform {
namespace {

namespace stdfs = std::filesystem;

// Owns a directory with a random name and removes it with its contents on destruction. Pass it by
// reference, as entries takes it: a copy would hold the same path, and its destructor would delete
// the directory while the original is still in use.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        // create_directories does not complain about a directory that is already there, so only
        // the two random numbers in the name keep simultaneous test runs out of each other's
        // files.
        path_ = stdfs::temp_directory_path() / ("kvx-fs-test-" + std::to_string(rd()) + std::to_string(rd()));
        stdfs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps a failed cleanup from throwing out of the destructor,
        // which would end the whole test program.
        stdfs::remove_all(path_, ec);
    }
    std::string str() const { return path_.string(); }
    // Only builds the path and creates nothing. The name may have several elements, as in "no/x",
    // which is how tests name a place whose parent is missing.
    std::string operator/(std::string_view name) const { return (path_ / name).string(); }

private:
    stdfs::path path_;
};

// Reads in binary so that Windows does not translate line ends. A file that cannot be opened also
// gives "", so an empty result alone does not prove that the file exists.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The stream closes on return, so the data can be read through any other handle as soon as put is
// done.
void put(const std::string& path, std::string_view data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

// Sorted because directory_iterator promises no order. Names starting with a dot are included, so
// a temporary file left by an atomic write makes a comparison with the expected names fail.
std::vector<std::string> entries(const TempDir& dir) {
    std::vector<std::string> names;
    for (auto& e : stdfs::directory_iterator(dir.str())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

#ifdef _WIN32
// Windows has no permission bits to compare, and words its errors its own way.
#define EXPECT_MODE(path, mode) (void)0
constexpr bool kPosixTexts = false;
#else
unsigned permissions(const std::string& path) {
    // The keyword and the leading :: are both needed: the system has a function and a struct named
    // stat, and the enclosing namespace declares its own stat function. Zeroed, so a path that
    // cannot be examined yields mode 0.
    struct ::stat st{};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

// The umask can only be read by setting it, so it is 0 for a moment and then put back. It belongs
// to the whole process: call this only while no other thread is creating files, or their modes
// come out unmasked.
unsigned currentUmask() {
    mode_t old = ::umask(0);
    ::umask(old);
    return old;
}
// Expects the mode a creating call asks for, less what the umask takes away: 0644 stays 0644 under
// umask 022 but becomes 0600 under 077.
#define EXPECT_MODE(path, mode) EXPECT_EQ(permissions(path), (mode) & ~currentUmask())
constexpr bool kPosixTexts = true;
#endif

// The error reads "<prefix><reason>"; the reason's wording is checked where it is known.
void expectText(const Error& e, const std::string& prefix, const std::string& posixReason) {
    if (kPosixTexts) {
        EXPECT_EQ(e.text(), prefix + posixReason);
    } else {
        // substr stops at the end of a shorter text, so a message that is too short fails the
        // comparison instead of throwing.
        EXPECT_EQ(e.text().substr(0, prefix.size()), prefix) << e.text();
    }
}

#ifndef _WIN32
TEST(PathHelpers, SplitAndJoin) {
    struct Case {
        std::string path, dir, base;
    };
    // Only the separators at the cut are dropped: "/srv//inbox//x" is cut at index 12, backs up
    // over the one at 11 and keeps the doubled one inside "/srv//inbox". With a trailing separator
    // both halves name the same folder, so joining "/srv/inbox" and "inbox" again would not give
    // back "/srv/inbox/".
    const Case cases[] = {
        {"/srv/inbox/R0001.INP", "/srv/inbox", "R0001.INP"},
        {"inbox/R0001.INP", "inbox", "R0001.INP"},
        {"R0001.INP", "", "R0001.INP"},
        {"/R0001.INP", "/", "R0001.INP"},
        {"/srv//inbox//x", "/srv//inbox", "x"},
        {"/srv/inbox/", "/srv/inbox", "inbox"},
        {"/", "/", "/"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dirName(c.path), c.dir) << c.path;
        EXPECT_EQ(baseName(c.path), c.base) << c.path;
    }
    EXPECT_EQ(joinPath("/srv/inbox", "R1.INP"), "/srv/inbox/R1.INP");
    EXPECT_EQ(joinPath("/srv/inbox/", "R1.INP"), "/srv/inbox/R1.INP");
    EXPECT_EQ(joinPath("", "config.ini"), "config.ini");
    EXPECT_EQ(joinPath(dirName("/opt/kvx/kvxagent"), "config.ini"), "/opt/kvx/config.ini");
}

TEST(ComparablePath, ResolvesByTextAndKeepsTheCase) {
    const std::string cwd = stdfs::current_path().string();
    struct Case {
        std::string path, want;
    };
    // A ".." at the root stays at the root: "/srv/a/../../.." uses up both names and still has one
    // step left. The last row treats a working directory of "/" separately, since appending
    // "/inbox" to it would expect "//inbox".
    const Case cases[] = {
        {"/srv/inbox", "/srv/inbox"},
        {"/srv/inbox/", "/srv/inbox"},
        {"/srv//inbox/./", "/srv/inbox"},
        {"/srv/archive/../inbox", "/srv/inbox"},
        {"/srv/Inbox", "/srv/Inbox"},
        {"/../srv", "/srv"},
        {"/srv/a/../../..", "/"},
        {"/", "/"},
        {"//", "/"},
        {"", cwd},
        {".", cwd},
        {"inbox/x/..", cwd == "/" ? "/inbox" : cwd + "/inbox"},
    };
    for (const auto& c : cases) EXPECT_EQ(comparablePath(c.path), c.want) << c.path;
}

TEST(ComparablePath, ElementsBelowARoot) {
    using Names = std::vector<std::string>;
    struct Case {
        std::string root, path;
        std::optional<Names> want;
    };
    // An empty list and nullopt mean different things: the first is the root itself, the second a
    // path outside it. "/srv/archive2" begins with the text of "/srv/archive" yet is outside, so
    // whole elements have to be compared, not characters.
    const Case cases[] = {
        {"/srv/archive", "/srv/archive", Names{}},
        {"/srv/archive/", "/srv/archive/.", Names{}},
        {"/srv/archive", "/srv/archive/2025-03-07/in/", Names{"2025-03-07", "in"}},
        {"/srv/x/../archive", "/srv/archive/in", Names{"in"}},
        {"/", "/srv", Names{"srv"}},
        {"/srv/archive", "/srv/archive2", std::nullopt},
        {"/srv/archive", "/srv", std::nullopt},
        {"/srv/archive", "/srv/inbox", std::nullopt},
        {"/srv/Archive", "/srv/archive/in", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(pathElementsBelow(c.root, c.path), c.want) << c.root << " " << c.path;
}
#else
TEST(PathHelpers, SplitAndJoinWithEitherSeparator) {
    // Separators already in the path are returned as they were written; joinPath adds a backslash
    // only where the directory does not end in a separator. For "C:\\R1.INP" the only separator
    // directly follows the two-character drive, so three characters are kept and the result is
    // still the root of the drive.
    EXPECT_EQ(dirName("C:\\kvx\\inbox\\R1.INP"), "C:\\kvx\\inbox");
    EXPECT_EQ(dirName("C:/kvx/inbox/R1.INP"), "C:/kvx/inbox");
    EXPECT_EQ(dirName("C:\\R1.INP"), "C:\\");
    EXPECT_EQ(baseName("C:\\kvx/inbox\\R1.INP"), "R1.INP");
    EXPECT_EQ(baseName("R1.INP"), "R1.INP");
    EXPECT_EQ(joinPath("C:\\kvx", "config.ini"), "C:\\kvx\\config.ini");
    EXPECT_EQ(joinPath("C:/kvx/", "config.ini"), "C:/kvx/config.ini");
}
#endif

// What holds on every system: relative paths are taken from the working directory, and
// one place spelled two ways compares equal.
TEST(ComparablePath, RelativePathsAreTakenFromTheWorkingDirectory) {
    // Taken from comparablePath itself, not from current_path, so that on Windows it is already
    // lower-cased like the results it is compared with.
    const std::string cwd = comparablePath("");
    EXPECT_EQ(comparablePath("archive"), comparablePath(joinPath(cwd, "archive")));
    EXPECT_EQ(comparablePath("inbox/../archive/"), comparablePath("archive"));
    EXPECT_NE(comparablePath("archive"), comparablePath("inbox"));
    EXPECT_EQ(pathElementsBelow("", "archive/2025-03-07"), (std::vector<std::string>{"archive", "2025-03-07"}));
    EXPECT_EQ(pathElementsBelow(cwd, "./archive"), (std::vector<std::string>{"archive"}));
    EXPECT_EQ(pathElementsBelow("archive", "archive2"), std::nullopt);
}

TEST(RenameNoReplace, MovesTheFile) {
    TempDir d;
    put(d / "a.inp", "data");
    ASSERT_TRUE(renameNoReplace(d / "a.inp", d / "b.inp"));
    EXPECT_FALSE(exists(d / "a.inp"));
    EXPECT_EQ(slurp(d / "b.inp"), "data");
}

// Both files are read back after the refusal: the target must keep its old content and the source
// must still be there under its own name.
TEST(RenameNoReplace, NeverReplacesTheTarget) {
    TempDir d;
    put(d / "a.inp", "new");
    put(d / "b.inp", "old");
    auto r = renameNoReplace(d / "a.inp", d / "b.inp");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Exists);
    expectText(r.error(), "rename " + (d / "a.inp") + " " + (d / "b.inp") + ": ", "file exists");
    EXPECT_EQ(slurp(d / "a.inp"), "new");
    EXPECT_EQ(slurp(d / "b.inp"), "old");
}

TEST(RenameNoReplace, MissingSourceIsNotFound) {
    TempDir d;
    auto r = renameNoReplace(d / "gone.inp", d / "b.inp");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
    expectText(r.error(), "rename " + (d / "gone.inp") + " " + (d / "b.inp") + ": ", "no such file or directory");
}

// On POSIX the reason reads the same as for a missing source, so only the kind tells them apart.
// The claim test below counts NotFound as a race lost to another mover; a missing target folder
// must not look like that.
TEST(RenameNoReplace, MissingTargetDirectoryIsNotALostRace) {
    TempDir d;
    put(d / "a.inp", "x");
    auto r = renameNoReplace(d / "a.inp", d / "nodir/a.inp");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Other);
    if (kPosixTexts) {
        EXPECT_NE(r.error().text().find("no such file or directory"), std::string::npos);
    }
    EXPECT_TRUE(exists(d / "a.inp"));
}

// Sixteen threads move the same file to the same target. The losers have to see NotFound, because
// the source is gone; an Exists error would be counted in other and fail the test.
TEST(RenameNoReplace, ExactlyOneOfManyClaimsWins) {
    TempDir d;
    put(d / "R1.INP", "x");
    stdfs::create_directory(d / "processing");
    std::atomic<int> won{0}, lost{0}, other{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&] {
            auto r = renameNoReplace(d / "R1.INP", d / "processing/R1.INP");
            if (r) ++won;
            else if (r.error().kind() == ErrorKind::NotFound) ++lost;
            else ++other;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(won, 1);
    EXPECT_EQ(lost, 15);
    EXPECT_EQ(other, 0);
}

TEST(ListDir, MatchesCaseSensitivelyInByteOrder) {
    TempDir d;
    // The names differ by more than letter case, so they can also lie side by side on a file
    // system that ignores case. "inp" has no dot and therefore matches "*" but not "*.inp".
    for (const char* n : {"b.inp", "a.inp", "C.inp", "r3.Inp", "x.INP", "FDIS.INP", "notes.txt", "inp"})
        put(d / n, "x");
    struct Case {
        std::string pattern;
        std::vector<std::string> names;
    };
    // Byte order puts capitals before small letters, so "C.inp" comes before "a.inp". A pattern
    // that matches nothing is a success with an empty list, not an error.
    const Case cases[] = {
        {"*.inp", {"C.inp", "a.inp", "b.inp"}},
        {"*.INP", {"FDIS.INP", "x.INP"}},
        {"*", {"C.inp", "FDIS.INP", "a.inp", "b.inp", "inp", "notes.txt", "r3.Inp", "x.INP"}},
        {"a*", {"a.inp"}},
        {"*.Inp", {"r3.Inp"}},
        {"notes.txt", {"notes.txt"}},
        {"*.xml", {}},
    };
    for (const auto& c : cases) {
        auto r = listDir(d.str(), c.pattern);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(*r, c.names) << c.pattern;
    }
}

TEST(ListDir, MissingDirectoryFails) {
    TempDir d;
    auto r = listDir(d / "nope", "*.inp");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
    expectText(r.error(), "open " + (d / "nope") + ": ", "no such file or directory");
}

TEST(CreateDirs, CreatesParentsAndAcceptsExisting) {
    TempDir d;
    const std::string deep = d / "archive/2024-01-31/x";
    ASSERT_TRUE(createDirs(deep));
    EXPECT_TRUE(stdfs::is_directory(deep));
    EXPECT_MODE(deep, 0755u);
    EXPECT_TRUE(createDirs(deep));
    EXPECT_TRUE(createDirs(deep + "/"));
}

TEST(CreateDirs, FileInTheWayFails) {
    TempDir d;
    put(d / "file", "x");
    auto r = createDirs(d / "file/sub");
    ASSERT_FALSE(r);
    // The error names the element that is in the way, not the longer path that was asked for.
    expectText(r.error(), "mkdir " + (d / "file") + ": ", "not a directory");
}

TEST(WriteFile, CreatesAndTruncates) {
    TempDir d;
    const std::string p = d / "status.json";
    ASSERT_TRUE(writeFile(p, "a long first content"));
    EXPECT_MODE(p, 0644u);
    // The second content is shorter on purpose: without truncation the file would read "shortg
    // first content".
    ASSERT_TRUE(writeFile(p, "short"));
    EXPECT_EQ(slurp(p), "short");
}

TEST(WriteFile, MissingDirectoryFails) {
    TempDir d;
    auto r = writeFile(d / "no/x", "x");
    ASSERT_FALSE(r);
    expectText(r.error(), "open " + (d / "no/x") + ": ", "no such file or directory");
}

TEST(WriteFileAtomic, ReplacesWithoutLeftovers) {
    // The synced and the unsynced form differ only in what survives a power cut.
    for (auto write : {&writeFileAtomic, &writeFileAtomicNoSync}) {
        // Made inside the loop so that the second form also starts in an empty directory and has
        // to create the file before replacing it.
        TempDir d;
        const std::string p = d / "status.json";
        ASSERT_TRUE(write(p, "one"));
        ASSERT_TRUE(write(p, "two"));
        EXPECT_EQ(slurp(p), "two");
        EXPECT_MODE(p, 0644u);
        EXPECT_EQ(entries(d), std::vector<std::string>{"status.json"});
    }
}

TEST(WriteFileAtomic, MissingDirectoryFails) {
    for (auto write : {&writeFileAtomic, &writeFileAtomicNoSync}) {
        TempDir d;
        auto r = write(d / "no/status.json", "x");
        EXPECT_FALSE(r);
        // A failed write must neither create the missing folder nor leave its temporary file in
        // the parent.
        EXPECT_TRUE(entries(d).empty());
    }
}

TEST(WriteNewFile, RefusesATakenName) {
    TempDir d;
    const std::string p = d / "R1.INP.error.txt";
    ASSERT_TRUE(writeNewFile(p, "first"));
    auto r = writeNewFile(p, "second");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Exists);
    // The message has to carry the name the caller asked for, even though the content is written
    // before that name appears.
    expectText(r.error(), "open " + p + ": ", "file exists");
    EXPECT_EQ(slurp(p), "first");
    EXPECT_MODE(p, 0644u);
    EXPECT_EQ(entries(d), std::vector<std::string>{"R1.INP.error.txt"});
}

TEST(CreateEmptyFile, MakesAnEmptyFileAndRefusesATakenName) {
    TempDir d;
    const std::string p = d / ".R1.INP.claimed-0000000000000001";
    ASSERT_TRUE(createEmptyFile(p));
    EXPECT_EQ(slurp(p), "");
    EXPECT_MODE(p, 0644u);
    auto r = createEmptyFile(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Exists);
    // A missing folder is NotFound here, whereas renameNoReplace reports a missing target folder
    // as Other.
    EXPECT_EQ(createEmptyFile(d / "missing/m").error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(entries(d), std::vector<std::string>{".R1.INP.claimed-0000000000000001"});
}

// Many tasks filing into one directory at once (their directory syncs are shared) and
// one replacing a file there: every file arrives whole, nothing is left under a temporary name.
TEST(WriteNewFile, ConcurrentWritersIntoOneDirectory) {
    TempDir d;
    constexpr int kThreads = 16, kFiles = 20;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while earlier threads run. Everything
        // else is shared by reference and outlives the joins below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kFiles; ++i) {
                const std::string name = fmt::format("T{}-{}", t, i);
                if (!writeNewFile(d / name, name + " content")) failures.fetch_add(1);
                // Only thread 0 replaces status.json, one write after another, so its final
                // content is known: "T0-19", from the last round.
                if (t == 0 && !writeFileAtomic(d / "status.json", name)) failures.fetch_add(1);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    const auto names = entries(d);
    // 16 threads with 20 files each, plus status.json, make 321 entries; a leftover temporary file
    // would raise the count.
    EXPECT_EQ(names.size(), static_cast<size_t>(kThreads * kFiles + 1));
    for (const auto& name : names) {
        if (name == "status.json") {
            EXPECT_EQ(slurp(d / name), "T0-" + std::to_string(kFiles - 1));
        } else {
            EXPECT_EQ(slurp(d / name), name + " content");
        }
    }
}

TEST(ReadAndStat, MissingFileIsNotFound) {
    TempDir d;
    const std::string p = d / "config.ini";
    auto r = readFile(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
    expectText(r.error(), "open " + p + ": ", "no such file or directory");
    auto s = stat(p);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), ErrorKind::NotFound);
    expectText(s.error(), "stat " + p + ": ", "no such file or directory");
    EXPECT_FALSE(exists(p));
}

TEST(ReadAndStat, ReportContentSizeAndTime) {
    TempDir d;
    const std::string p = d / "R1.INP";
    // Long enough that a reader stopping after one buffer of a few kilobytes would return too
    // little.
    const std::string data(100000, 'x');
    put(p, data);
    auto r = readFile(p);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, data);
    auto s = stat(p);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->size, 100000);
    EXPECT_FALSE(s->isDirectory);
    const auto written = stdfs::last_write_time(p);
    // The file clock may count from a different epoch than the system clock, so the time is
    // converted before the two are compared.
    const auto sys = std::chrono::file_clock::to_sys(written);
#ifdef _WIN32
    // mingw's std::filesystem reads modification times in whole seconds only.
    EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(s->modified).time_since_epoch(),
              std::chrono::floor<std::chrono::seconds>(sys).time_since_epoch());
#else
    // Both sides are brought to nanoseconds, so stat must keep the fraction of a second that the
    // file system recorded.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(s->modified.time_since_epoch()),
              std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()));
#endif
    auto ds = stat(d.str());
    ASSERT_TRUE(ds);
    EXPECT_TRUE(ds->isDirectory);
}

TEST(CanOpenReadWrite, NeitherCreatesNorTruncates) {
    TempDir d;
    put(d / "R1.INP", "content");
    EXPECT_TRUE(canOpenReadWrite(d / "R1.INP"));
    EXPECT_EQ(slurp(d / "R1.INP"), "content");
    EXPECT_FALSE(canOpenReadWrite(d / "missing"));
    EXPECT_FALSE(exists(d / "missing"));
    EXPECT_FALSE(canOpenReadWrite(d.str()));
}

TEST(OpenAppend, CreatesThenAppends) {
    TempDir d;
    const std::string p = d / "agent.log";
    for (const char* line : {"one\n", "two\n"}) {
        auto f = openAppend(p);
        ASSERT_TRUE(f);
        // The caller owns the returned handle. Closing it in each round flushes the line and makes
        // the second round open a file that already exists, which shows that opening does not
        // truncate.
        std::fputs(line, *f);
        std::fclose(*f);
    }
    EXPECT_EQ(slurp(p), "one\ntwo\n");
    EXPECT_MODE(p, 0644u);
    auto bad = openAppend(d / "no/agent.log");
    ASSERT_FALSE(bad);
    expectText(bad.error(), "open " + (d / "no/agent.log") + ": ", "no such file or directory");
}

TEST(RemoveFile, MissingFileIsFine) {
    TempDir d;
    put(d / "x", "1");
    EXPECT_TRUE(removeFile(d / "x"));
    EXPECT_FALSE(exists(d / "x"));
    EXPECT_TRUE(removeFile(d / "x"));
}

TEST(ExecutablePath, NamesThisTestProgram) {
    auto p = executablePath();
    ASSERT_TRUE(p) << p.error().text();
#ifdef _WIN32
    // The name is that of the built test program, so renaming that program means changing it here
    // and in the POSIX branch.
    EXPECT_EQ(baseName(*p), "platform_tests.exe");
#else
    EXPECT_EQ(p->front(), '/');
    EXPECT_EQ(baseName(*p), "platform_tests");
#endif
    EXPECT_TRUE(exists(*p));
}

#ifndef _WIN32
TEST(ReadableByOthers, GroupOrOtherReadBitsGiveTheMode) {
    TempDir d;
    const std::string p = d / "config.ini";
    put(p, "[API]\nPINCode=1234\n");
    // What counts is a read bit for group or others, and the answer is then the whole mode: 0640
    // gives 0640. 0622 lets others write but not read, so it gives nothing.
    const struct {
        unsigned mode;
        std::optional<unsigned> want;
    } cases[] = {
        {0600, std::nullopt}, {0400, std::nullopt}, {0622, std::nullopt}, {0700, std::nullopt},
        {0644, 0644u},        {0640, 0640u},        {0604, 0604u},        {0666, 0666u},
    };
    for (const auto& c : cases) {
        // chmod ignores the umask, so the file gets exactly the mode of the case.
        ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
        EXPECT_EQ(readableByOthers(p), c.want) << std::oct << c.mode;
    }
    EXPECT_EQ(readableByOthers(d / "missing.ini"), std::nullopt);
    // Nothing to restrict on POSIX: the file keeps its mode.
    EXPECT_TRUE(restrictToAdministrators(p));
    // 0666 is the mode the last case left behind, so a case added after it changes the value
    // expected here.
    EXPECT_EQ(permissions(p), 0666u);
}
#endif

}  // namespace
}  // namespace kvx::platform
