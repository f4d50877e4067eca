// ReadDirectoryChangesW watcher. Each watched directory is read through two handles: one
// hears about names, writes and sizes, the other only about attribute and security
// changes, so that a MODIFIED record can be told apart as a write or a chmod. A file is
// watched through its directory and picked out by name (case-insensitively, as Windows
// compares names), so a file replaced by a rename keeps being watched.
#include "platform/watcher.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/fs.h"
#include "platform/win32-internal.h"

namespace kvx::platform {

namespace {

using win32::Handle;

constexpr DWORD kBufferBytes = 64 * 1024;  // the most a network share accepts
// How often a waiting next() looks at its stop token. The token is polled rather than
// hooked with a std::stop_callback: with this toolchain's libstdc++ (mingw, GCC 12) a
// stop_callback destroyed while another thread is still running it can wait forever
// (its semaphore misses the wake-up), and next() is woken by exactly that callback.
constexpr DWORD kWatchStopPollMs = 50;
// WaitForMultipleObjects takes at most 64 handles: the wake-up event and two per directory.
constexpr size_t kMaxDirs = (MAXIMUM_WAIT_OBJECTS - 1) / 2;

// One outstanding ReadDirectoryChangesW on one handle of a watched directory.
struct Channel {
    Handle dir;
    Handle event;
    OVERLAPPED ov{};
    std::vector<DWORD> buf = std::vector<DWORD>(kBufferBytes / sizeof(DWORD));  // DWORD-aligned
    DWORD filter = 0;
    unsigned modifiedKind = 0;  // what a MODIFIED record means on this handle
    bool armed = false;

    Channel() = default;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    ~Channel() {
        if (!armed) return;
        // The system writes into the buffer until the read is over; wait for that.
        ::CancelIoEx(dir.get(), &ov);
        DWORD bytes = 0;
        ::GetOverlappedResult(dir.get(), &ov, &bytes, TRUE);
    }
};

struct DirWatch {
    std::string dir;                   // as the caller named it
    std::wstring key;                  // full path, for finding it again
    bool wholeDir = false;             // every entry is reported
    std::vector<std::wstring> names;   // otherwise only these entries ...
    std::vector<std::string> paths;    // ... reported under these paths
    Channel channels[2];
};

bool sameName(std::wstring_view a, std::wstring_view b) {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()),
                                  TRUE) == CSTR_EQUAL;
}

std::wstring fullPath(const std::wstring& path) {
    DWORD n = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (n == 0) return path;
    std::wstring out(n, L'\0');
    n = ::GetFullPathNameW(path.c_str(), n, out.data(), nullptr);
    out.resize(n);
    while (out.size() > 3 && (out.back() == L'\\' || out.back() == L'/')) out.pop_back();
    return out;
}

class DirectoryWatcher final : public FileWatcher {
public:
    explicit DirectoryWatcher(HANDLE wake) : wake_(wake) {}

    ~DirectoryWatcher() override { release(); }

    Expected<void> add(const std::string& path) override {
        const std::wstring wpath = win32::widen(path);
        DWORD attrs = ::GetFileAttributesW(wpath.c_str());
        if (attrs == INVALID_FILE_ATTRIBUTES) return win32::pathError("stat", path, ::GetLastError());
        const bool isDir = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
        const std::string dir = isDir ? path : dirName(path);
        const std::wstring key = fullPath(win32::widen(dir.empty() ? "." : dir));

        std::lock_guard lock(mu_);
        if (closed_) return Error(fmt::format("watch {}: the watcher is closed", path));
        DirWatch* w = nullptr;
        for (auto& d : dirs_)
            if (sameName(d->key, key)) w = d.get();
        if (!w) {
            if (dirs_.size() >= kMaxDirs)
                return Error(fmt::format("watch {}: at most {} directories can be watched", path, kMaxDirs));
            auto fresh = std::make_unique<DirWatch>();
            fresh->dir = dir;
            fresh->key = key;
            fresh->channels[0].filter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                        FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;
            fresh->channels[0].modifiedKind = kWrite;
            fresh->channels[1].filter = FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SECURITY;
            fresh->channels[1].modifiedKind = kChmod;
            for (Channel& c : fresh->channels)
                if (auto opened = open(c, key, dir); !opened) return opened;
            // Armed here, so that changes right after add() returns are not missed.
            for (Channel& c : fresh->channels)
                if (auto armed = arm(c, dir); !armed) return armed;
            dirs_.push_back(std::move(fresh));
            w = dirs_.back().get();
        }
        if (isDir) {
            w->wholeDir = true;
        } else {
            std::wstring name = win32::widen(baseName(path));
            bool known = false;
            for (const auto& n : w->names) known = known || sameName(n, name);
            if (!known) {
                w->names.push_back(std::move(name));
                w->paths.push_back(path);
            }
        }
        ::SetEvent(wake_.get());  // a blocked next() waits on the new handles from now on
        return {};
    }

    WatchResult next(std::stop_token stop) override { return wait(stop, std::nullopt); }

    WatchResult nextWithin(std::stop_token stop, std::chrono::milliseconds limit) override {
        return wait(stop, std::chrono::steady_clock::now() + limit);
    }

    void close() override {
        std::lock_guard lock(mu_);
        if (closed_) return;
        closed_ = true;
        ::SetEvent(wake_.get());
        // A thread inside next() still waits on the handles; it releases them on its way out.
        if (inNext_ == 0) release();
    }

private:
    static WatchResult closedResult() { return WatchResult{WatchResult::Closed, {}, {}}; }
    static WatchResult errorResult(std::string text) {
        return WatchResult{WatchResult::Error, {}, std::move(text)};
    }

    static Expected<void> open(Channel& c, const std::wstring& key, const std::string& dir) {
        c.dir.reset(::CreateFileW(key.c_str(), FILE_LIST_DIRECTORY,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
        if (!c.dir.valid()) return win32::pathError("open", dir, ::GetLastError());
        c.event.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!c.event.valid()) return Error(fmt::format("CreateEvent: {}", win32::errorText(::GetLastError())));
        return {};
    }

    static Expected<void> arm(Channel& c, const std::string& dir) {
        c.ov = OVERLAPPED{};
        c.ov.hEvent = c.event.get();
        ::ResetEvent(c.event.get());
        if (!::ReadDirectoryChangesW(c.dir.get(), c.buf.data(), kBufferBytes, FALSE, c.filter, nullptr, &c.ov,
                                     nullptr)) {
            c.armed = false;
            return Error(fmt::format("ReadDirectoryChangesW {}: {}", dir, win32::errorText(::GetLastError())));
        }
        c.armed = true;
        return {};
    }

    using Deadline = std::optional<std::chrono::steady_clock::time_point>;

    WatchResult wait(const std::stop_token& stop, Deadline deadline) {
        std::unique_lock lock(mu_);
        if (closed_) return closedResult();
        ++inNext_;
        WatchResult result = waitLocked(stop, lock, deadline);
        if (--inNext_ == 0 && closed_) release();
        return result;
    }

    WatchResult waitLocked(const std::stop_token& stop, std::unique_lock<std::mutex>& lock, Deadline deadline) {
        for (;;) {
            if (closed_) return closedResult();
            if (stop.stop_requested()) return WatchResult{WatchResult::Stopped, {}, {}};
            if (!pending_.empty()) {
                WatchResult r = std::move(pending_.front());
                pending_.pop_front();
                return r;
            }
            DWORD waitMs = kWatchStopPollMs;
            if (deadline) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) return WatchResult{WatchResult::Quiet, {}, {}};
                waitMs = static_cast<DWORD>(std::min<std::int64_t>(left.count(), kWatchStopPollMs));
            }
            std::vector<HANDLE> handles{wake_.get()};
            for (auto& d : dirs_)
                for (Channel& c : d->channels)
                    if (c.armed) handles.push_back(c.event.get());
            lock.unlock();
            DWORD r = ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, waitMs);
            DWORD waitErr = ::GetLastError();
            lock.lock();
            if (r == WAIT_FAILED) return errorResult(fmt::format("WaitForMultipleObjects: {}", win32::errorText(waitErr)));
            // Whichever handle woke us, collect everything that has completed meanwhile.
            for (auto& d : dirs_)
                for (Channel& c : d->channels)
                    if (c.armed && HasOverlappedIoCompleted(&c.ov)) harvest(*d, c);
        }
    }

    // Turns a completed read into results and starts the next read; called with the lock held.
    void harvest(const DirWatch& w, Channel& c) {
        DWORD bytes = 0;
        c.armed = false;
        if (!::GetOverlappedResult(c.dir.get(), &c.ov, &bytes, FALSE)) {
            DWORD err = ::GetLastError();
            if (err == ERROR_NOTIFY_ENUM_DIR) {
                bytes = 0;  // reported below as an overflow
            } else if (err != ERROR_OPERATION_ABORTED) {
                // The directory went away or became unreadable: report it once and stop reading it.
                pending_.push_back(errorResult(fmt::format("ReadDirectoryChangesW {}: {}", w.dir, win32::errorText(err))));
                return;
            } else {
                // I/O is cancelled when the thread that started it ends; just read again.
                if (auto armed = arm(c, w.dir); !armed) pending_.push_back(errorResult(armed.error().text()));
                return;
            }
        }
        if (bytes == 0) {
            pending_.push_back(errorResult("event queue overflow: changes were lost"));
        } else {
            parse(w, c, bytes);
        }
        if (auto armed = arm(c, w.dir); !armed) pending_.push_back(errorResult(armed.error().text()));
    }

    void parse(const DirWatch& w, const Channel& c, DWORD bytes) {
        const auto* base = reinterpret_cast<const BYTE*>(c.buf.data());
        constexpr DWORD kHeader = offsetof(FILE_NOTIFY_INFORMATION, FileName);
        for (DWORD off = 0; off + kHeader <= bytes;) {
            const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + off);
            if (off + kHeader + info->FileNameLength > bytes) break;
            std::wstring_view name(info->FileName, info->FileNameLength / sizeof(WCHAR));
            report(w, c, info->Action, name);
            if (info->NextEntryOffset == 0) break;
            off += info->NextEntryOffset;
        }
    }

    void report(const DirWatch& w, const Channel& c, DWORD action, std::wstring_view name) {
        unsigned kinds = 0;
        switch (action) {
        case FILE_ACTION_ADDED:
        case FILE_ACTION_RENAMED_NEW_NAME: kinds = kCreate; break;
        case FILE_ACTION_REMOVED: kinds = kRemove; break;
        case FILE_ACTION_RENAMED_OLD_NAME: kinds = kRename; break;
        case FILE_ACTION_MODIFIED: kinds = c.modifiedKind; break;
        default: return;
        }
        // The attribute handle only speaks for attribute changes.
        if (c.modifiedKind == kChmod && action != FILE_ACTION_MODIFIED) return;
        std::string path;
        if (w.wholeDir) {
            path = joinPath(w.dir, win32::narrow(name));
        } else {
            for (size_t i = 0; i < w.names.size() && path.empty(); ++i)
                if (sameName(w.names[i], name)) path = w.paths[i];
            if (path.empty()) return;
        }
        // One change often comes as two identical records (size, then time); pass it on once.
        if (!pending_.empty()) {
            const WatchResult& last = pending_.back();
            if (last.type == WatchResult::Event && last.event.kinds == kinds && last.event.path == path) return;
        }
        pending_.push_back(WatchResult{WatchResult::Event, WatchEvent{std::move(path), kinds}, {}});
    }

    // Cancels the outstanding reads and closes the handles; called with the lock held and
    // no thread inside the wait.
    void release() { dirs_.clear(); }

    std::mutex mu_;
    Handle wake_;  // auto-reset: add() and close() wake a blocked next()
    bool closed_ = false;
    int inNext_ = 0;
    std::vector<std::unique_ptr<DirWatch>> dirs_;
    std::deque<WatchResult> pending_;
};

}  // namespace

Expected<std::unique_ptr<FileWatcher>> makeFileWatcher() {
    HANDLE wake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!wake) return Error(fmt::format("CreateEvent: {}", win32::errorText(::GetLastError())));
    return std::unique_ptr<FileWatcher>(std::make_unique<DirectoryWatcher>(wake));
}

}  // namespace kvx::platform
