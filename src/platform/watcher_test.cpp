#include "platform/watcher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "platform/fs.h"

namespace kvx::platform {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

class WatchedDir {
public:
    WatchedDir() {
        std::random_device rd;
        path_ = stdfs::temp_directory_path() / ("kvx-watch-test-" + std::to_string(rd()) + std::to_string(rd()));
        stdfs::create_directories(path_);
    }
    ~WatchedDir() {
        std::error_code ec;
        stdfs::remove_all(path_, ec);
    }
    std::string str() const { return path_.string(); }
    std::string operator/(std::string_view name) const { return joinPath(path_.string(), name); }

private:
    stdfs::path path_;
};

// Stops the token it hands out after a generous limit, so that a missing event fails the
// test instead of hanging it. Never fires in a passing run.
class Watchdog {
public:
    Watchdog()
        : thread_([this](std::stop_token st) {
              std::mutex m;
              std::condition_variable_any cv;
              std::unique_lock lock(m);
              cv.wait_for(lock, st, 20s, [] { return false; });
              if (!st.stop_requested()) source_.request_stop();
          }) {}
    std::stop_token token() const { return source_.get_token(); }

private:
    std::stop_source source_;
    std::jthread thread_;
};

std::unique_ptr<FileWatcher> makeWatcher() {
    auto w = makeFileWatcher();
    EXPECT_TRUE(w) << w.error().text();
    return std::move(*w);
}

std::string describe(const WatchResult& r) {
    switch (r.type) {
    case WatchResult::Event: return r.event.path + " kinds=" + std::to_string(r.event.kinds);
    case WatchResult::Error: return "error: " + r.error;
    case WatchResult::Closed: return "closed";
    case WatchResult::Stopped: return "stopped";
    case WatchResult::Quiet: return "quiet";
    }
    return "?";
}

// The next result, which must be an event.
WatchEvent nextEvent(FileWatcher& w, const Watchdog& dog) {
    WatchResult r = w.next(dog.token());
    EXPECT_EQ(r.type, WatchResult::Event) << describe(r);
    return r.event;
}

// Reads events until one for `path` carries `kind`; the events passed over are returned.
std::vector<WatchEvent> skipUntil(FileWatcher& w, const Watchdog& dog, const std::string& path, unsigned kind) {
    std::vector<WatchEvent> skipped;
    for (;;) {
        WatchResult r = w.next(dog.token());
        if (r.type != WatchResult::Event) {
            ADD_FAILURE() << "waiting for " << path << " kind " << kind << ", got " << describe(r);
            return skipped;
        }
        if (r.event.path == path && (r.event.kinds & kind)) return skipped;
        skipped.push_back(r.event);
    }
}

void putFile(const std::string& path, std::string_view data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

TEST(FileWatcher, ReportsChangesInADirectory) {
    WatchedDir d;
    Watchdog dog;
    auto w = makeWatcher();
    ASSERT_TRUE(w->add(d.str()));

    const std::string a = d / "R1.INP", b = d / "R2.INP";
    putFile(a, "first");
    skipUntil(*w, dog, a, kCreate);
    skipUntil(*w, dog, a, kWrite);

    // Taking write permission away is an attribute change on every platform (on Windows
    // the read-only flag); it is given back so that the file can be removed below.
    stdfs::permissions(a, stdfs::perms::owner_write, stdfs::perm_options::remove);
    skipUntil(*w, dog, a, kChmod);
    stdfs::permissions(a, stdfs::perms::owner_write, stdfs::perm_options::add);

    stdfs::rename(a, b);
    skipUntil(*w, dog, a, kRename);
    skipUntil(*w, dog, b, kCreate);

    stdfs::remove(b);
    skipUntil(*w, dog, b, kRemove);
    w->close();
}

TEST(FileWatcher, WatchesOneFileThroughItsDirectory) {
    WatchedDir d;
    Watchdog dog;
    const std::string config = d / "config.ini";
    putFile(config, "[API]\n");
    auto w = makeWatcher();
    ASSERT_TRUE(w->add(config));

    // Changes of other entries are not reported; the first event is the file's own write.
    putFile(d / "other.txt", "x");
    putFile(config, "[API]\nTimeout=5\n");
    WatchEvent e = nextEvent(*w, dog);
    EXPECT_EQ(e.path, config);
    EXPECT_TRUE(e.kinds & kWrite) << e.kinds;

    // Replaced by a rename: a creation, not a write, and the new file is still watched.
    putFile(d / "config.ini.new", "[API]\nTimeout=9\n");
    stdfs::rename(d / "config.ini.new", config);
    for (;;) {
        e = nextEvent(*w, dog);
        EXPECT_EQ(e.path, config);
        if (!(e.kinds & kWrite)) break;  // the truncation and the write may come as two events
    }
    EXPECT_EQ(e.kinds, static_cast<unsigned>(kCreate));

    putFile(config, "[API]\nTimeout=10\n");
    e = nextEvent(*w, dog);
    EXPECT_EQ(e.path, config);
    EXPECT_TRUE(e.kinds & kWrite) << e.kinds;
    w->close();
}

TEST(FileWatcher, MissingPathCannotBeAdded) {
    WatchedDir d;
    auto w = makeWatcher();
    auto r = w->add(d / "nothing-here");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
    w->close();
}

TEST(FileWatcher, StopTokenWakesNext) {
    WatchedDir d;
    auto w = makeWatcher();
    ASSERT_TRUE(w->add(d.str()));
    std::stop_source stop;
    WatchResult result;
    std::thread t([&] { result = w->next(stop.get_token()); });
    stop.request_stop();
    t.join();
    EXPECT_EQ(result.type, WatchResult::Stopped) << describe(result);
    w->close();
}

// A wait with a limit: quiet when nothing changed within it, the change when one comes, and
// woken by the stop like the wait without one.
TEST(FileWatcher, NextWithinIsQuietWhenNothingChanges) {
    WatchedDir d;
    Watchdog dog;
    auto w = makeWatcher();
    ASSERT_TRUE(w->add(d.str()));
    EXPECT_EQ(w->nextWithin(dog.token(), 50ms).type, WatchResult::Quiet);
    EXPECT_EQ(w->nextWithin(dog.token(), 0ms).type, WatchResult::Quiet);
    putFile(d / "R1.INP", "x");
    WatchResult r = w->nextWithin(dog.token(), 20s);
    EXPECT_EQ(r.type, WatchResult::Event) << describe(r);

    // Once what the write left queued is read, the stop wakes it.
    while (w->nextWithin(dog.token(), 200ms).type == WatchResult::Event) {
    }
    std::stop_source stop;
    WatchResult stopped;
    std::thread t([&] { stopped = w->nextWithin(stop.get_token(), 20s); });
    stop.request_stop();
    t.join();
    EXPECT_EQ(stopped.type, WatchResult::Stopped) << describe(stopped);
    w->close();
}

TEST(FileWatcher, CloseWakesNextAndStaysClosed) {
    WatchedDir d;
    Watchdog dog;
    auto w = makeWatcher();
    ASSERT_TRUE(w->add(d.str()));
    WatchResult result;
    std::thread t([&] { result = w->next(dog.token()); });
    w->close();
    t.join();
    EXPECT_EQ(result.type, WatchResult::Closed) << describe(result);
    w->close();
    EXPECT_EQ(w->next(dog.token()).type, WatchResult::Closed);
    EXPECT_FALSE(w->add(d.str()));
}

}  // namespace
}  // namespace kvx::platform
