// The power-cut tracker, driven through the product's own file operations: each row makes
// some changes under a root, cuts the power (dropUnsynced) and compares what is left with
// what the worst case of a real power cut would leave.
#include "platform/durability.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <random>
#include <sstream>
#include <string>

#include "platform/fs.h"

namespace kvx::platform {
namespace {

namespace stdfs = std::filesystem;

class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ = stdfs::temp_directory_path() / ("kvx-durability-test-" + std::to_string(rd()) + std::to_string(rd()));
        stdfs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        stdfs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string str() const { return path_.string(); }

private:
    stdfs::path path_;
};

std::string slurp(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

/// Everything under a directory: a file by its relative path with its content, a directory
/// by its relative path with a trailing '/' and no content.
using Tree = std::map<std::string, std::string>;

Tree treeOf(const std::string& dir) {
    Tree out;
    for (auto it = stdfs::recursive_directory_iterator(dir); it != stdfs::recursive_directory_iterator(); ++it) {
        const std::string rel = stdfs::relative(it->path(), dir).generic_string();
        if (it->is_directory())
            out[rel + "/"] = "";
        else
            out[rel] = slurp(it->path());
    }
    return out;
}

/// Lays out a tree without the tracker seeing it: what was there before counts as durable.
void lay(const std::string& dir, const Tree& tree) {
    for (const auto& [rel, content] : tree) {
        const stdfs::path p = stdfs::path(dir) / rel;
        if (rel.back() == '/') {
            stdfs::create_directories(p);
            continue;
        }
        stdfs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    }
}

/// The operations of a row, given a function that makes paths under the root.
using Steps = std::function<void(const std::function<std::string(const std::string&)>& at)>;

struct Case {
    std::string name;
    Tree before;  // laid out before tracking starts
    Steps steps;
    Tree beforeCut;  // what the operations leave while the power is on
    Tree afterCut;   // what a power cut then leaves
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Every row checks that its operations succeed.
#define STEP_OK(call) ASSERT_TRUE((call).ok()) << #call

std::vector<Case> cases() {
    return {
        // Whole-file writes.
        {"AtomicWriteOfNewFileSurvives", {}, [](auto at) { STEP_OK(writeFileAtomic(at("a"), "new")); },
         {{"a", "new"}}, {{"a", "new"}}},
        {"AtomicWriteOverOldFileSurvives", {{"a", "old"}}, [](auto at) { STEP_OK(writeFileAtomic(at("a"), "new")); },
         {{"a", "new"}}, {{"a", "new"}}},
        {"UnsyncedAtomicWriteOfNewFileIsLost", {}, [](auto at) { STEP_OK(writeFileAtomicNoSync(at("a"), "new")); },
         {{"a", "new"}}, {}},
        {"UnsyncedAtomicWriteOverOldFileLeavesOld", {{"a", "old"}},
         [](auto at) {
             STEP_OK(writeFileAtomicNoSync(at("a"), "one"));
             STEP_OK(writeFileAtomicNoSync(at("a"), "two"));
         },
         {{"a", "two"}}, {{"a", "old"}}},
        {"UnsyncedAtomicWritesThenSyncedOneKeepTheSyncedOne", {{"a", "old"}},
         [](auto at) {
             STEP_OK(writeFileAtomicNoSync(at("a"), "one"));
             STEP_OK(writeFileAtomic(at("a"), "two"));
         },
         {{"a", "two"}}, {{"a", "two"}}},

        // A write without a sync is caught: the same data written in place is lost, while
        // the atomic write above keeps it.
        {"PlainWriteOverOldFileIsLost", {{"a", "old"}}, [](auto at) { STEP_OK(writeFile(at("a"), "new")); },
         {{"a", "new"}}, {{"a", "old"}}},
        {"PlainWriteOfNewFileIsLostWithItsName", {}, [](auto at) { STEP_OK(writeFile(at("a"), "new")); },
         {{"a", "new"}}, {}},
        {"PlainWriteOfNewFileWhoseNameIsSyncedLeavesItEmpty", {},
         [](auto at) {
             STEP_OK(writeFile(at("a"), "new"));
             STEP_OK(writeFileAtomic(at("b"), "B"));  // syncs the directory, and so a's name
         },
         {{"a", "new"}, {"b", "B"}}, {{"a", ""}, {"b", "B"}}},
        {"PlainWriteThenAtomicWriteOfTheSameFileSurvives", {{"a", "old"}},
         [](auto at) {
             STEP_OK(writeFile(at("a"), "mid"));
             STEP_OK(writeFileAtomic(at("a"), "new"));
         },
         {{"a", "new"}}, {{"a", "new"}}},

        // New files.
        {"NewFileSurvives", {}, [](auto at) { STEP_OK(writeNewFile(at("a"), "new")); }, {{"a", "new"}},
         {{"a", "new"}}},
        {"NewFileRefusedOverTakenName", {{"a", "old"}},
         [](auto at) { EXPECT_EQ(writeNewFile(at("a"), "new").error().kind(), ErrorKind::Exists); },
         {{"a", "old"}}, {{"a", "old"}}},

        // Empty files (the claims' order markers) are not synced on their own: they last
        // with a later sync of their folder, such as that of the moves made after them.
        {"EmptyFileIsLostWithoutASyncOfItsFolder", {}, [](auto at) { STEP_OK(createEmptyFile(at("m"))); },
         {{"m", ""}}, {}},
        {"EmptyFileMadeBeforeMovesIsDurableWithTheirSync", {{"in/a", "A"}, {"out/", ""}},
         [](auto at) {
             STEP_OK(createEmptyFile(at("out/m")));
             STEP_OK(renameNoReplace(at("in/a"), at("out/a"), MoveSync::Later));
             syncMoves(at("out"), at("in"));
         },
         {{"in/", ""}, {"out/", ""}, {"out/a", "A"}, {"out/m", ""}},
         {{"in/", ""}, {"out/", ""}, {"out/a", "A"}, {"out/m", ""}}},
        {"EmptyFileRefusedOverTakenName", {{"m", "old"}},
         [](auto at) { EXPECT_EQ(createEmptyFile(at("m")).error().kind(), ErrorKind::Exists); }, {{"m", "old"}},
         {{"m", "old"}}},

        // Appends.
        {"SyncedAppendSurvives", {{"log", "one\n"}}, [](auto at) { STEP_OK(appendSynced(at("log"), "two\n")); },
         {{"log", "one\ntwo\n"}}, {{"log", "one\ntwo\n"}}},
        {"SyncedAppendToNewFileSurvives", {}, [](auto at) { STEP_OK(appendSynced(at("log"), "one\n")); },
         {{"log", "one\n"}}, {{"log", "one\n"}}},
        {"StreamAppendGoesBackToWhatWasThereAtOpening", {{"log", "one\n"}},
         [](auto at) {
             auto f = openAppend(at("log"));
             ASSERT_TRUE(f.ok());
             std::fputs("two\n", *f);
             std::fclose(*f);
         },
         {{"log", "one\ntwo\n"}}, {{"log", "one\n"}}},

        // A receipt's move is a step of its fate: renameNoReplace syncs the folders it changed.
        {"RenameIsDurable", {{"a", "A"}}, [](auto at) { STEP_OK(renameNoReplace(at("a"), at("b"))); }, {{"b", "A"}},
         {{"b", "A"}}},
        {"RenamesAreDurable", {{"a", "A"}},
         [](auto at) {
             STEP_OK(renameNoReplace(at("a"), at("b")));
             STEP_OK(renameNoReplace(at("b"), at("c")));
         },
         {{"c", "A"}}, {{"c", "A"}}},
        {"RenameBeforeASyncOfItsDirectorySurvives", {{"a", "A"}},
         [](auto at) {
             STEP_OK(renameNoReplace(at("a"), at("b")));
             STEP_OK(writeFileAtomic(at("x"), "X"));
         },
         {{"b", "A"}, {"x", "X"}}, {{"b", "A"}, {"x", "X"}}},
        {"RenameAcrossDirectoriesIsDurable", {{"in/a", "A"}, {"out/", ""}},
         [](auto at) {
             STEP_OK(renameNoReplace(at("in/a"), at("out/a")));
             STEP_OK(writeFileAtomic(at("out/x"), "X"));
         },
         {{"in/", ""}, {"out/", ""}, {"out/a", "A"}, {"out/x", "X"}},
         {{"in/", ""}, {"out/", ""}, {"out/a", "A"}, {"out/x", "X"}}},
        {"RenameAcrossDirectoriesWithBothSyncedSurvives", {{"in/a", "A"}, {"out/", ""}},
         [](auto at) {
             STEP_OK(renameNoReplace(at("in/a"), at("out/a")));
             STEP_OK(writeFileAtomic(at("out/x"), "X"));
             STEP_OK(writeFileAtomic(at("in/y"), "Y"));
         },
         {{"in/", ""}, {"in/y", "Y"}, {"out/", ""}, {"out/a", "A"}, {"out/x", "X"}},
         {{"in/", ""}, {"in/y", "Y"}, {"out/", ""}, {"out/a", "A"}, {"out/x", "X"}}},
        // Moves made to be synced later (a batch of claims) are not durable until the
        // batch's sync; after it they are, in both folders.
        {"MoveLeftForALaterSyncIsUndoneByACut", {{"in/a", "A"}, {"out/", ""}},
         [](auto at) { STEP_OK(renameNoReplace(at("in/a"), at("out/a"), MoveSync::Later)); },
         {{"in/", ""}, {"out/", ""}, {"out/a", "A"}}, {{"in/", ""}, {"in/a", "A"}, {"out/", ""}}},
        {"MovesSyncedTogetherAreDurable", {{"in/a", "A"}, {"in/b", "B"}, {"out/", ""}},
         [](auto at) {
             STEP_OK(renameNoReplace(at("in/a"), at("out/a"), MoveSync::Later));
             STEP_OK(renameNoReplace(at("in/b"), at("out/b"), MoveSync::Later));
             syncMoves(at("out"), at("in"));
         },
         {{"in/", ""}, {"out/", ""}, {"out/a", "A"}, {"out/b", "B"}},
         {{"in/", ""}, {"out/", ""}, {"out/a", "A"}, {"out/b", "B"}}},
        {"UnsyncedFileRenamedAndSyncedDirectoryIsEmpty", {},
         [](auto at) {
             STEP_OK(writeFile(at("a"), "A"));
             STEP_OK(renameNoReplace(at("a"), at("b")));
             STEP_OK(writeFileAtomic(at("x"), "X"));
         },
         {{"b", "A"}, {"x", "X"}}, {{"b", ""}, {"x", "X"}}},

        // Removals.
        {"RemovedFileComesBackWithItsContent", {{"a", "A"}}, [](auto at) { STEP_OK(removeFile(at("a"))); }, {},
         {{"a", "A"}}},
        {"RemovedFileComesBackWithItsSyncedContent", {{"a", "A"}},
         [](auto at) {
             STEP_OK(writeFile(at("a"), "changed"));
             STEP_OK(removeFile(at("a")));
         },
         {}, {{"a", "A"}}},
        {"RemovalBeforeASyncOfItsDirectorySurvives", {{"a", "A"}},
         [](auto at) {
             STEP_OK(removeFile(at("a")));
             STEP_OK(writeFileAtomic(at("x"), "X"));
         },
         {{"x", "X"}}, {{"x", "X"}}},
        {"RemovalOfAMissingFileChangesNothing", {}, [](auto at) { STEP_OK(removeFile(at("a"))); }, {}, {}},

        // Directories: a made directory lasts only once its parent is synced.
        // A new folder is made durable with its parent: a dated folder never vanishes.
        {"MadeDirectoriesAreDurable", {},
         [](auto at) {
             STEP_OK(createDirs(at("d/e")));
             STEP_OK(writeFileAtomic(at("d/e/a"), "A"));
         },
         {{"d/", ""}, {"d/e/", ""}, {"d/e/a", "A"}}, {{"d/", ""}, {"d/e/", ""}, {"d/e/a", "A"}}},
        {"MadeDirectoryWhoseParentIsSyncedStays", {},
         [](auto at) {
             STEP_OK(createDirs(at("d")));
             STEP_OK(writeFileAtomic(at("d/a"), "A"));
             STEP_OK(writeFileAtomic(at("x"), "X"));
         },
         {{"d/", ""}, {"d/a", "A"}, {"x", "X"}}, {{"d/", ""}, {"d/a", "A"}, {"x", "X"}}},
    };
}

class PowerCut : public ::testing::TestWithParam<Case> {
protected:
    void TearDown() override { durability::stopTracking(); }
};

TEST_P(PowerCut, LeavesWhatWasDurable) {
    const Case& c = GetParam();
    TempDir root;
    lay(root.str(), c.before);
    durability::trackUnder(root.str());
    c.steps([&](const std::string& rel) { return (stdfs::path(root.str()) / rel).string(); });
    if (HasFatalFailure()) return;
    EXPECT_EQ(treeOf(root.str()), c.beforeCut) << "before the cut";
    auto dropped = durability::dropUnsynced();
    EXPECT_TRUE(dropped.ok()) << dropped.error().text();
    EXPECT_EQ(treeOf(root.str()), c.afterCut) << "after the cut";
    // What a cut leaves is durable: a second cut takes nothing more.
    EXPECT_TRUE(durability::dropUnsynced().ok());
    EXPECT_EQ(treeOf(root.str()), c.afterCut) << "after a second cut";
}

INSTANTIATE_TEST_SUITE_P(Rows, PowerCut, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

TEST(PowerCutRoot, ChangesOutsideTheRootAreNotTouched) {
    TempDir root, outside;
    durability::trackUnder(root.str());
    const std::string in = (stdfs::path(root.str()) / "a").string();
    const std::string out = (stdfs::path(outside.str()) / "a").string();
    ASSERT_TRUE(writeFile(in, "in").ok());
    ASSERT_TRUE(writeFile(out, "out").ok());
    ASSERT_TRUE(durability::dropUnsynced().ok());
    durability::stopTracking();
    EXPECT_EQ(treeOf(root.str()), Tree{});
    EXPECT_EQ(treeOf(outside.str()), (Tree{{"a", "out"}}));
}

TEST(PowerCutRoot, NothingIsTrackedWhenStopped) {
    TempDir root;
    durability::trackUnder(root.str());
    durability::stopTracking();
    EXPECT_FALSE(durability::tracking());
    const std::string a = (stdfs::path(root.str()) / "a").string();
    ASSERT_TRUE(writeFile(a, "A").ok());
    ASSERT_TRUE(durability::dropUnsynced().ok());
    EXPECT_EQ(treeOf(root.str()), (Tree{{"a", "A"}}));
}

}  // namespace
}  // namespace kvx::platform
