// inotify watcher. A file is watched through its directory and its events are picked out
// by name, so that a file replaced by a rename (a new inode) keeps being watched.
#include "platform/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "platform/fs.h"
#include "platform/posix-internal.h"

namespace kvx::platform {

namespace {

using posix::errnoText;

// Turns inotify events into queued results that next() and nextWithin() hand out one at a time.
// add() registers a directory and notes which names in it matter; a waiting thread polls the
// inotify descriptor and an eventfd, reads what has come and filters it. One mutex guards the
// watches, the queue and the closed flag, and is let go only around poll, so add() and close() can
// run while another thread waits. The inotify descriptor is closed only once no thread is waiting
// on it.
constexpr uint32_t kDirMask = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_DELETE | IN_MOVED_FROM |
                              IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK | IN_ONLYDIR;

unsigned kindsOf(uint32_t mask) {
    unsigned kinds = 0;
    if (mask & (IN_CREATE | IN_MOVED_TO)) kinds |= kCreate;
    if (mask & IN_MODIFY) kinds |= kWrite;
    // Loss of an entry and of the watched directory itself give the same kind; which of the two it
    // was shows only in the reported path.
    if (mask & (IN_DELETE | IN_DELETE_SELF)) kinds |= kRemove;
    if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) kinds |= kRename;
    if (mask & IN_ATTRIB) kinds |= kChmod;
    return kinds;
}

class InotifyWatcher final : public FileWatcher {
public:
    InotifyWatcher(int inotifyFd, int wakeFd) : inotifyFd_(inotifyFd), wakeFd_(wakeFd) {}

    ~InotifyWatcher() override {
        if (inotifyFd_ >= 0) ::close(inotifyFd_);
        ::close(wakeFd_);
    }

    Expected<void> add(const std::string& path) override {
        struct ::stat st{};
        if (::stat(path.c_str(), &st) != 0) {
            // Saved first, since building the message may change errno.
            int err = errno;
            return Error(fmt::format("stat {}: {}", path, errnoText(err)),
                         err == ENOENT ? ErrorKind::NotFound : ErrorKind::Other);
        }
        const bool isDir = S_ISDIR(st.st_mode);
        const std::string dir = isDir ? path : dirName(path);
        // A bare file name has an empty directory part. The kernel needs "." for that, while the
        // watch keeps the empty form for building reported paths.
        const std::string osDir = dir.empty() ? "." : dir;

        std::lock_guard lock(mu_);
        if (closed_) return Error(fmt::format("watch {}: the watcher is closed", path));
        int wd = ::inotify_add_watch(inotifyFd_, osDir.c_str(), kDirMask);
        if (wd < 0) return Error(fmt::format("inotify_add_watch {}: {}", osDir, errnoText(errno)));
        // The kernel returns the same descriptor for a directory it already watches, so adding
        // a.txt and then b.txt from one directory gives one entry with two names. Once wholeDir is
        // set, the names no longer limit anything.
        Watch& w = watches_[wd];
        w.dir = dir;
        if (isDir) w.wholeDir = true;
        else w.names.insert(baseName(path));
        return {};
    }

    WatchResult next(std::stop_token stop) override { return wait(stop, std::nullopt); }

    WatchResult nextWithin(std::stop_token stop, std::chrono::milliseconds limit) override {
        return wait(stop, std::chrono::steady_clock::now() + limit);
    }

    void close() override {
        std::lock_guard lock(mu_);
        if (closed_) return;
        // Set before the wake-up, so that a thread woken by it finds the flag; results still
        // queued are not handed out after this.
        closed_ = true;
        signalWake();
        // A thread inside next() still polls the descriptor; it closes it on its way out.
        if (inNext_ == 0) closeInotify();
    }

private:
    struct Watch {
        std::string dir;              // as the caller named it
        bool wholeDir = false;        // every entry is reported
        std::set<std::string> names;  // otherwise only these entries
    };

    static WatchResult closedResult() { return WatchResult{WatchResult::Closed, {}, {}}; }

    void signalWake() {
        uint64_t one = 1;
        ssize_t n;
        // The write adds to a counter and never blocks. Should the counter be full, the descriptor
        // is readable already, which is all a wake-up needs.
        do n = ::write(wakeFd_, &one, sizeof one);
        while (n < 0 && errno == EINTR);
    }

    void closeInotify() {
        if (inotifyFd_ >= 0) ::close(inotifyFd_);
        inotifyFd_ = -1;
    }

    using Deadline = std::optional<std::chrono::steady_clock::time_point>;

    WatchResult wait(const std::stop_token& stop, Deadline deadline) {
        std::unique_lock lock(mu_);
        if (closed_) return closedResult();
        ++inNext_;
        // The callback may run on the thread that requests the stop, or right here if that has
        // already happened, with mu_ held. It must therefore not take the lock, and signalWake()
        // does not.
        std::stop_callback wake(stop, [this] { signalWake(); });
        WatchResult result = waitLocked(stop, lock, deadline);
        // Finishes what close() left undone: the last thread out closes the descriptor, so its
        // number cannot be reused while another thread still polls it.
        if (--inNext_ == 0 && closed_) closeInotify();
        return result;
    }

    WatchResult waitLocked(const std::stop_token& stop, std::unique_lock<std::mutex>& lock, Deadline deadline) {
        for (;;) {
            if (closed_) return closedResult();
            if (stop.stop_requested()) return WatchResult{WatchResult::Stopped, {}, {}};
            // Looked at before the deadline, so a queued result is returned even when the time is
            // up.
            if (!pending_.empty()) {
                WatchResult r = std::move(pending_.front());
                pending_.pop_front();
                return r;
            }
            int timeoutMs = -1;
            if (deadline) {
                // Rounded up: 0.4 ms left becomes 1 ms. Rounded down it would be 0, and the call
                // would report Quiet too early.
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) return WatchResult{WatchResult::Quiet, {}, {}};
                // Capped to fit poll's int, at about 12 days; a longer wait just goes round the
                // loop again.
                timeoutMs = static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
            }
            pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
            lock.unlock();
            int n = ::poll(fds, 2, timeoutMs);
            int pollErr = errno;
            lock.lock();
            if (n < 0) {
                if (pollErr == EINTR) continue;
                return WatchResult{WatchResult::Error, {}, fmt::format("poll: {}", errnoText(pollErr))};
            }
            if (fds[1].revents & POLLIN) {
                // Reading resets the counter; otherwise poll would return at once on every later
                // turn.
                uint64_t count;
                [[maybe_unused]] ssize_t r = ::read(wakeFd_, &count, sizeof count);
            }
            if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) readEvents();
        }
    }

    // Reads what the kernel has queued and turns it into results; called with the lock held.
    void readEvents() {
        alignas(struct inotify_event) char buf[64 * 1024];
        ssize_t n = ::read(inotifyFd_, buf, sizeof buf);
        if (n < 0) {
            // With several threads waiting, another may have emptied the queue first. That is no
            // error, and the caller simply polls again.
            if (errno == EAGAIN || errno == EINTR) return;
            pushError(fmt::format("read inotify: {}", errnoText(errno)));
            return;
        }
        for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
            // ev->len counts the name with its padding, so adding it to the header size lands on
            // the next event.
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            handle(*ev);
        }
    }

    void handle(const inotify_event& ev) {
        // Comes before the lookup, because an overflow carries the descriptor -1 and belongs to no
        // watch.
        if (ev.mask & IN_Q_OVERFLOW) {
            pushError("event queue overflow: changes were lost");
            return;
        }
        auto it = watches_.find(ev.wd);
        if (it == watches_.end()) return;
        const Watch& w = it->second;
        if (ev.mask & IN_IGNORED) {
            // The kernel has dropped this watch, for instance after the directory was deleted, and
            // w is dangling from here on.
            watches_.erase(it);
            return;
        }
        std::string path;
        if (ev.len > 0) {
            // The name is padded with zero bytes: "a.txt" may come with len 16, and strnlen cuts
            // it back to 5.
            std::string name(ev.name, ::strnlen(ev.name, ev.len));
            if (!w.wholeDir && !w.names.count(name)) return;
            path = joinPath(w.dir, name);
        } else {
            // The watched directory itself was removed or moved; a single-file watch
            // hears about its file through that file's own event first.
            if (!w.wholeDir) return;
            path = w.dir;
        }
        unsigned kinds = kindsOf(ev.mask);
        // Nothing the caller can be told about, such as an unmount, which is followed by
        // IN_IGNORED.
        if (kinds == 0) return;
        WatchResult& r = pending_.emplace_back();
        r.type = WatchResult::Event;
        r.event = WatchEvent{std::move(path), kinds};
    }

    // Results are filled in place: GCC 12 at -O2 warns about temporaries of this type
    // (a false "may be used uninitialized" in std::string's destructor).
    void pushError(std::string text) {
        WatchResult& r = pending_.emplace_back();
        r.type = WatchResult::Error;
        r.error = std::move(text);
    }

    std::mutex mu_;
    int inotifyFd_;
    const int wakeFd_;
    bool closed_ = false;
    int inNext_ = 0;
    std::map<int, Watch> watches_;
    std::deque<WatchResult> pending_;
};

}  // namespace

Expected<std::unique_ptr<FileWatcher>> makeFileWatcher() {
    int ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (ifd < 0) return Error(fmt::format("inotify_init1: {}", errnoText(errno)));
    int wfd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wfd < 0) {
        // Kept because close() may overwrite errno before the message is built.
        int err = errno;
        ::close(ifd);
        return Error(fmt::format("eventfd: {}", errnoText(err)));
    }
    return std::unique_ptr<FileWatcher>(std::make_unique<InotifyWatcher>(ifd, wfd));
}

}  // namespace kvx::platform
