// The power-cut tracker (platform/durability.h). It calls the system directly, never the
// operations of fs.h, which report to it.
#include "platform/durability.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/fs.h"

namespace kvx::platform::durability {

namespace {

using Key = std::pair<dev_t, ino_t>;

// What a name held just before a change took it away.
struct Kept {
    bool existed = false;
    bool regular = false;
    std::string content;  // the durable content of a regular file
    std::optional<Key> key;
    bool lastLink = false;  // the name was the file's only one
};

enum class Change { Create, MakeDir, Rename, Unlink };

struct Entry {
    Change change;
    std::uint64_t seq;
    std::string path;  // the name created, made or unlinked; a rename's target
    std::string from;  // a rename's source
    Kept kept;         // a rename's replaced target; an unlinked file
    std::vector<std::string> dirs;  // each must be synced after the change
};

struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<bool> active{false};
    std::string root;  // comparable form
    std::uint64_t seq = 0;
    // Files changed since their last sync, by inode: the content they had then.
    std::map<Key, std::string> changed;
    std::vector<Entry> journal;
    // Per directory (comparable form): the mark of the latest sync that has finished.
    std::map<std::string, std::uint64_t> dirSyncedAt;
    int inFlight = 0;     // operations in progress
    bool cutting = false; // a power cut is under way
};

State* load() {
    auto* s = new State;
    if (const char* root = std::getenv("KVX_POWERLOSS_ROOT"); root && *root) {
        s->root = comparablePath(root);
        s->active = true;
    }
    return s;
}

// Never destroyed: operations may run while the process ends.
State& state() {
    static State* s = load();
    return *s;
}

thread_local int tDepth = 0;                 // operations this thread is inside
thread_local std::optional<bool> tExisted;   // between beforeOpenForWrite and openedForWrite
thread_local std::optional<Kept> tKept;      // between before* and the change itself

bool under(const State& s, const std::string& path) {
    return pathElementsBelow(s.root, path).has_value();
}

std::optional<Key> keyOf(const std::string& path, struct ::stat* out = nullptr) {
    struct ::stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    if (out) *out = st;
    return Key{st.st_dev, st.st_ino};
}

std::optional<Key> keyOf(int fd) {
    struct ::stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return Key{st.st_dev, st.st_ino};
}

std::optional<std::string> readRaw(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::string data;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            if (n < 0) return std::nullopt;
            return data;
        }
        data.append(buf, static_cast<size_t>(n));
    }
}

// Gives `path` exactly `content`, creating it when missing. The error text, or empty.
std::string writeRaw(const std::string& path, std::string_view content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return fmt::format("write {}: {}", path, std::strerror(errno));
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return fmt::format("write {}: {}", path, std::strerror(err));
        }
        content.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fd);
    return {};
}

// The durable content of the file at `path`: kept when it changed since its last sync,
// what it holds now when not.
Kept keep(State& s, const std::string& path) {
    Kept k;
    struct ::stat st {};
    k.key = keyOf(path, &st);
    if (!k.key) return k;
    k.existed = true;
    k.regular = S_ISREG(st.st_mode);
    k.lastLink = st.st_nlink <= 1;
    if (!k.regular) return k;
    if (auto it = s.changed.find(*k.key); it != s.changed.end()) {
        k.content = it->second;
    } else if (auto now = readRaw(path)) {
        k.content = std::move(*now);
    } else {
        k.regular = false;  // unreadable: it cannot be brought back
    }
    return k;
}

// The file at `path` is about to change: its content now is the durable one unless it
// changed before without a sync.
void markChanging(State& s, const std::string& path) {
    struct ::stat st {};
    auto key = keyOf(path, &st);
    if (!key || !S_ISREG(st.st_mode) || s.changed.count(*key)) return;
    if (auto now = readRaw(path)) s.changed[*key] = std::move(*now);
}

// A name that goes takes its file's record with it when it was the last one, so that a
// later file given the same inode number starts afresh.
void forget(State& s, const Kept& k) {
    if (k.key && k.lastLink) s.changed.erase(*k.key);
}

void record(State& s, Change change, const std::string& path, std::string from = {}, Kept kept = {}) {
    Entry e{change, ++s.seq, comparablePath(path), from.empty() ? std::string() : comparablePath(from),
            std::move(kept), {}};
    e.dirs.push_back(dirName(e.path));
    if (!e.from.empty() && dirName(e.from) != e.dirs.front()) e.dirs.push_back(dirName(e.from));
    s.journal.push_back(std::move(e));
}

bool durable(const State& s, const Entry& e) {
    return std::all_of(e.dirs.begin(), e.dirs.end(), [&](const std::string& d) {
        auto it = s.dirSyncedAt.find(d);
        return it != s.dirSyncedAt.end() && it->second > e.seq;
    });
}

void undo(const Entry& e, std::vector<std::string>& failed) {
    switch (e.change) {
    case Change::Create:
        if (::unlink(e.path.c_str()) != 0 && errno != ENOENT)
            failed.push_back(fmt::format("remove {}: {}", e.path, std::strerror(errno)));
        break;
    case Change::MakeDir: {
        std::error_code ec;
        std::filesystem::remove_all(e.path, ec);
        if (ec) failed.push_back(fmt::format("remove {}: {}", e.path, ec.message()));
        break;
    }
    case Change::Rename:
        if (::rename(e.path.c_str(), e.from.c_str()) != 0) {
            failed.push_back(fmt::format("rename {} back to {}: {}", e.path, e.from, std::strerror(errno)));
            break;
        }
        [[fallthrough]];  // the target's old file comes back as an unlinked one does
    case Change::Unlink:
        if (!e.kept.existed) break;
        if (!e.kept.regular) {
            failed.push_back(fmt::format("bring back {}: not a regular file", e.path));
            break;
        }
        if (auto err = writeRaw(e.path, e.kept.content); !err.empty()) failed.push_back(err);
        break;
    }
}

Expected<void> dropLocked(State& s) {
    std::vector<std::string> failed;
    // Data first, while every changed file still has the name it has now: an entry undone
    // later may free an inode number that a file brought back then gets again.
    if (!s.changed.empty()) {
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(s.root, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            const std::string p = it->path().string();
            struct ::stat st {};
            auto key = keyOf(p, &st);
            if (!key || !S_ISREG(st.st_mode)) continue;
            auto c = s.changed.find(*key);
            if (c == s.changed.end()) continue;
            if (auto err = writeRaw(p, c->second); !err.empty()) failed.push_back(err);
        }
        if (ec) failed.push_back(fmt::format("list {}: {}", s.root, ec.message()));
    }
    for (auto e = s.journal.rbegin(); e != s.journal.rend(); ++e)
        if (!durable(s, *e)) undo(*e, failed);
    s.changed.clear();
    s.journal.clear();
    s.dirSyncedAt.clear();
    if (failed.empty()) return {};
    std::string text = "power cut: could not undo";
    for (const auto& f : failed) text += "\n  " + f;
    return Error(text);
}

}  // namespace

void trackUnder(const std::string& root) {
    State& s = state();
    std::lock_guard lk(s.mu);
    s.root = comparablePath(root);
    s.changed.clear();
    s.journal.clear();
    s.dirSyncedAt.clear();
    s.cutting = false;
    s.active = true;
}

void stopTracking() {
    State& s = state();
    std::lock_guard lk(s.mu);
    s.active = false;
    s.changed.clear();
    s.journal.clear();
    s.dirSyncedAt.clear();
}

bool tracking() { return state().active; }

Expected<void> dropUnsynced() {
    State& s = state();
    std::lock_guard lk(s.mu);
    if (!s.active) return {};
    return dropLocked(s);
}

void powerCut() {
    State& s = state();
    if (!s.active) return;
    std::unique_lock lk(s.mu);
    s.cutting = true;
    if (!s.cv.wait_for(lk, std::chrono::seconds(10), [&] { return s.inFlight <= tDepth; }))
        std::fprintf(stderr, "power cut: %d file operations of other threads are still under way\n",
                     s.inFlight - tDepth);
    if (auto dropped = dropLocked(s); !dropped) std::fprintf(stderr, "%s\n", dropped.error().text().c_str());
}

Operation::Operation() {
    State& s = state();
    if (!s.active) return;
    std::unique_lock lk(s.mu);
    // Once a power cut is under way, no new operation starts: the process is about to end.
    if (s.cutting && tDepth == 0)
        for (;;) s.cv.wait(lk);
    ++s.inFlight;
    ++tDepth;
    counted_ = true;
}

Operation::~Operation() {
    if (!counted_) return;
    State& s = state();
    std::lock_guard lk(s.mu);
    --s.inFlight;
    --tDepth;
    s.cv.notify_all();
}

void beforeOpenForWrite(const std::string& path) {
    tExisted.reset();
    State& s = state();
    if (!s.active) return;
    std::lock_guard lk(s.mu);
    if (!under(s, path)) return;
    tExisted = keyOf(path).has_value();
    if (*tExisted) markChanging(s, path);
}

void openedForWrite(const std::string& path) {
    const std::optional<bool> existed = std::exchange(tExisted, std::nullopt);
    if (!existed || *existed) return;
    createdNew(path);
}

void createdNew(const std::string& path) {
    State& s = state();
    if (!s.active) return;
    std::lock_guard lk(s.mu);
    if (!under(s, path)) return;
    if (auto key = keyOf(path)) s.changed[*key] = std::string();
    record(s, Change::Create, path);
}

void createdUnnamed(int fd, const std::string& dir) {
    State& s = state();
    if (!s.active) return;
    std::lock_guard lk(s.mu);
    if (!under(s, dir.empty() ? "." : dir)) return;
    if (auto key = keyOf(fd)) s.changed[*key] = std::string();
}

void synced(int fd) {
    State& s = state();
    if (!s.active) return;
    std::lock_guard lk(s.mu);
    if (auto key = keyOf(fd)) s.changed.erase(*key);
}

void linked(const std::string& path) {
    State& s = state();
    if (!s.active) return;
    std::lock_guard lk(s.mu);
    if (under(s, path)) record(s, Change::Create, path);
}

void beforeRename(const std::string& from, const std::string& to) {
    tKept.reset();
    State& s = state();
    if (!s.active) return;
    std::lock_guard lk(s.mu);
    if (under(s, from) || under(s, to)) tKept = keep(s, to);
}

void renamed(const std::string& from, const std::string& to) {
    std::optional<Kept> kept = std::exchange(tKept, std::nullopt);
    State& s = state();
    if (!s.active || !kept) return;
    std::lock_guard lk(s.mu);
    forget(s, *kept);
    record(s, Change::Rename, to, from, std::move(*kept));
}

void beforeUnlink(const std::string& path) {
    tKept.reset();
    State& s = state();
    if (!s.active) return;
    std::lock_guard lk(s.mu);
    if (under(s, path)) tKept = keep(s, path);
}

void unlinked(const std::string& path) {
    std::optional<Kept> kept = std::exchange(tKept, std::nullopt);
    State& s = state();
    if (!s.active || !kept) return;
    std::lock_guard lk(s.mu);
    forget(s, *kept);
    record(s, Change::Unlink, path, {}, std::move(*kept));
}

void madeDir(const std::string& path) {
    State& s = state();
    if (!s.active) return;
    std::lock_guard lk(s.mu);
    if (under(s, path)) record(s, Change::MakeDir, path);
}

std::uint64_t dirSyncStarts(const std::string&) {
    State& s = state();
    if (!s.active) return 0;
    std::lock_guard lk(s.mu);
    return ++s.seq;
}

void dirSynced(const std::string& dir, std::uint64_t mark) {
    State& s = state();
    if (!s.active || mark == 0) return;
    std::lock_guard lk(s.mu);
    std::uint64_t& at = s.dirSyncedAt[comparablePath(dir.empty() ? "." : dir)];
    at = std::max(at, mark);
    // What is durable now stays whatever comes.
    std::erase_if(s.journal, [&](const Entry& e) { return durable(s, e); });
}

}  // namespace kvx::platform::durability
