#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "common/failpoint.h"
#include "platform/durability.h"
#include "platform/network_drive.h"
#include "platform/posix-internal.h"

namespace kvx::platform {

namespace {

using posix::errnoText;
using posix::errnoKind;

// "<op> <path>: <reason>", the form every file error takes.
Error pathError(std::string_view op, const std::string& path, int err) {
    return Error(fmt::format("{} {}: {}", op, path, errnoText(err)), errnoKind(err));
}

Error renameError(const std::string& from, const std::string& to, int err, ErrorKind kind) {
    return Error(fmt::format("rename {} {}: {}", from, to, errnoText(err)), kind);
}

// Closes a descriptor on every way out.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { int fd = fd_; fd_ = -1; return fd; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

int openRetry(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do fd = ::open(path, flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

// Moves `from` to `to` unless `to` exists. Returns 0 or the errno of the failure.
int moveNoReplace(const char* from, const char* to) {
    KVX_DURABILITY(beforeRename(from, to));
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) {
        KVX_DURABILITY(renamed(from, to));
        return 0;
    }
    int err = errno;
    if (err != EINVAL && err != ENOSYS) return err;
    // The file system cannot refuse a replacing rename by itself; a hard link can,
    // because link() never replaces an existing name.
    if (::link(from, to) != 0) return errno;
    KVX_DURABILITY(linked(to));
    KVX_DURABILITY(beforeUnlink(from));
    if (::unlink(from) != 0 && errno != ENOENT) {
        err = errno;
        KVX_DURABILITY(beforeUnlink(to));
        ::unlink(to);  // keep a single name for the file, as a failed rename would
        KVX_DURABILITY(unlinked(to));
        return err;
    }
    KVX_DURABILITY(unlinked(from));
    return 0;
}

// Removes a name that an operation made and then gave up.
void unlinkMade(const std::string& path) {
    KVX_DURABILITY(beforeUnlink(path));
    if (::unlink(path.c_str()) == 0) KVX_DURABILITY(unlinked(path));
}

void fsyncDir(const std::string& dir) {
    int fd = openRetry(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
#ifdef KVX_FAILPOINTS
    const std::uint64_t mark = durability::dirSyncStarts(dir);
    if (::fsync(fd) == 0) durability::dirSynced(dir, mark);
#else
    ::fsync(fd);
#endif
    ::close(fd);
}

// Flushes a directory's entries so that a rename into it survives a power cut.
//
// A sync of a directory that starts after a caller's change to it covers that change, so
// callers that changed the same directory at about the same time (many files filed at
// once) share one sync instead of queueing for one each: a caller that finds a sync under
// way waits for the next one, which one of the waiters then makes for all of them.
void syncDir(const std::string& dir) {
    struct State {
        std::condition_variable cv;
        std::uint64_t started = 0;  // syncs begun
        std::uint64_t done = 0;     // the latest sync finished
        bool running = false;
        int users = 0;              // callers holding this entry; under `statesMu`
    };
    static std::mutex statesMu;  // guards `states` and every State's members
    static std::map<std::string, State> states;

    std::unique_lock lk(statesMu);
    State& st = states[dir];
    ++st.users;
    const std::uint64_t need = st.started + 1;  // the first sync to begin from now on
    while (st.done < need) {
        if (st.running) {
            st.cv.wait(lk);
            continue;
        }
        st.running = true;
        const std::uint64_t mine = ++st.started;
        lk.unlock();
        fsyncDir(dir);
        lk.lock();
        st.running = false;
        st.done = mine;
        st.cv.notify_all();
    }
    // The entry goes with its last user, so directories of past days leave nothing behind.
    if (--st.users == 0) states.erase(dir);
}

// A file next to `path` with a name nobody else uses, open for writing.
Expected<std::pair<std::string, int>> createTemp(const std::string& path) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    const std::string dir = dirName(path);
    const std::string base = baseName(path);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string tmp = joinPath(dir, writeTempName(base, rng()));
        int fd = openRetry(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd >= 0) {
            KVX_DURABILITY(createdNew(tmp));
            return std::make_pair(std::move(tmp), fd);
        }
        if (errno != EEXIST) return pathError("open", tmp, errno);
    }
    return Error(fmt::format("open {}: could not pick a temporary name", path));
}

// What a temporary file is written for: which fail points its steps pass.
enum class TempFor { Replace, ReplaceNoSync, Create };

// Writes the data under a temporary name, synced to disk unless for ReplaceNoSync; the
// caller gives it its name.
Expected<std::string> writeTemp(const std::string& path, std::string_view data, TempFor purpose) {
    const bool sync = purpose != TempFor::ReplaceNoSync;
    auto tmp = createTemp(path);
    if (!tmp) return tmp.error();
    auto [name, rawFd] = std::move(*tmp);
    Fd fd(rawFd);
    if (int err = writeAll(fd.get(), data)) {
        fd.reset();
        unlinkMade(name);
        return pathError("write", name, err);
    }
    if (purpose == TempFor::Replace) KVX_FAILPOINT("fs.write-atomic.before-sync");
    if (purpose == TempFor::Create) KVX_FAILPOINT("fs.write-new.before-sync");
    if (sync && ::fsync(fd.get()) != 0) {
        int err = errno;
        fd.reset();
        unlinkMade(name);
        return pathError("sync", name, err);
    }
    if (sync) KVX_DURABILITY(synced(fd.get()));
    if (::close(fd.release()) != 0) {
        int err = errno;
        unlinkMade(name);
        return pathError("close", name, err);
    }
    if (purpose == TempFor::Replace) KVX_FAILPOINT("fs.write-atomic.before-rename");
    if (purpose == TempFor::Create) KVX_FAILPOINT("fs.write-new.before-link");
    return name;
}

}  // namespace

Expected<std::string> executablePath() {
    std::string buf(256, '\0');
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return Error(fmt::format("readlink /proc/self/exe: {}", errnoText(errno)));
        if (static_cast<size_t>(n) < buf.size()) {
            buf.resize(static_cast<size_t>(n));
            break;
        }
        buf.resize(buf.size() * 2);
    }
    // The kernel marks a replaced executable; its path is still the one that was started.
    constexpr std::string_view kDeleted = " (deleted)";
    if (buf.size() > kDeleted.size() && buf.ends_with(kDeleted))
        buf.resize(buf.size() - kDeleted.size());
    return buf;
}

namespace {

// The elements of `path` after `root`, both in comparable form.
std::optional<std::vector<std::string>> elementsBelow(std::string_view root, std::string_view path) {
    if (path == root) return std::vector<std::string>{};
    if (!path.starts_with(root)) return std::nullopt;
    std::string_view rest = path.substr(root.size());
    // Only the root "/" ends in a separator; below any other the next character must be one.
    if (root.back() != '/') {
        if (rest.front() != '/') return std::nullopt;
        rest.remove_prefix(1);
    }
    std::vector<std::string> out;
    for (size_t sep; (sep = rest.find('/')) != std::string_view::npos; rest.remove_prefix(sep + 1))
        out.emplace_back(rest.substr(0, sep));
    out.emplace_back(rest);
    return out;
}

}  // namespace

std::string comparablePath(const std::string& path) {
    std::string full = path;
    if (full.empty() || full.front() != '/') {
        // getcwd fails only when the working directory is gone; the path then stays relative.
        if (char* cwd = ::getcwd(nullptr, 0)) {
            full = joinPath(cwd, full);
            std::free(cwd);
        }
    }
    const bool absolute = !full.empty() && full.front() == '/';
    std::vector<std::string_view> elements;
    std::string_view rest = full;
    while (!rest.empty()) {
        const size_t sep = rest.find('/');
        const std::string_view e = rest.substr(0, sep);
        rest.remove_prefix(sep == std::string_view::npos ? rest.size() : sep + 1);
        if (e.empty() || e == ".") continue;
        if (e == ".." && !elements.empty() && elements.back() != "..") {
            elements.pop_back();
            continue;
        }
        if (e == ".." && absolute) continue;  // "/.." is "/"
        elements.push_back(e);
    }
    std::string out = absolute ? "/" : "";
    for (size_t i = 0; i < elements.size(); ++i) {
        if (i > 0) out += '/';
        out += elements[i];
    }
    return out.empty() ? "." : out;
}

std::optional<std::vector<std::string>> pathElementsBelow(const std::string& root, const std::string& path) {
    return elementsBelow(comparablePath(root), comparablePath(path));
}

Expected<FileInfo> stat(const std::string& path) {
    struct ::stat st{};
    if (::stat(path.c_str(), &st) != 0) return pathError("stat", path, errno);
    FileInfo info;
    info.size = static_cast<std::int64_t>(st.st_size);
    info.modified = TimePoint(std::chrono::duration_cast<TimePoint::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    info.changed = std::max(info.modified, TimePoint(std::chrono::duration_cast<TimePoint::duration>(
                                               std::chrono::seconds(st.st_ctim.tv_sec) +
                                               std::chrono::nanoseconds(st.st_ctim.tv_nsec))));
    info.isDirectory = S_ISDIR(st.st_mode);
    return info;
}

bool exists(const std::string& path) {
    struct ::stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

Expected<EntryKind> entryKind(const std::string& path) {
    struct ::stat st{};
    if (::lstat(path.c_str(), &st) != 0) return pathError("lstat", path, errno);
    if (S_ISREG(st.st_mode)) return EntryKind::Regular;
    if (S_ISDIR(st.st_mode)) return EntryKind::Directory;
    if (S_ISLNK(st.st_mode)) return EntryKind::Link;
    return EntryKind::Other;
}

bool nameFits(std::string_view name) { return name.size() <= NAME_MAX; }

Expected<std::vector<std::string>> listDir(const std::string& dir, std::string_view pattern) {
    int fd = openRetry(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return pathError("open", dir, errno);
    DIR* d = ::fdopendir(fd);
    if (!d) {
        int err = errno;
        ::close(fd);
        return pathError("open", dir, err);
    }
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        struct dirent* e = ::readdir(d);
        if (!e) {
            if (errno != 0) {
                int err = errno;
                ::closedir(d);
                return pathError("readdirent", dir, err);
            }
            break;
        }
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        if (matchesNamePattern(name, pattern)) names.emplace_back(name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

Expected<void> createDirs(const std::string& path) {
    KVX_DURABILITY_OPERATION();
    struct ::stat st{};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return pathError("mkdir", path, ENOTDIR);
    }
    std::string parent = dirName(path);
    if (!parent.empty() && parent != path) {
        auto made = createDirs(parent);
        if (!made) return made;
    }
    if (::mkdir(path.c_str(), 0755) != 0) {
        int err = errno;
        // Someone else may have created it meanwhile, which is just as good.
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return pathError("mkdir", path, err);
    }
    KVX_DURABILITY(madeDir(path));
    // A new folder survives a power cut only with its parent's entry: a dated folder that
    // vanished would take every receipt filed into it along.
    syncDir(parent);
    return {};
}

Expected<void> renameNoReplace(const std::string& from, const std::string& to, MoveSync sync) {
    KVX_DURABILITY_OPERATION();
    int err = moveNoReplace(from.c_str(), to.c_str());
    if (err == 0) {
        // Every move of a receipt is a step of its fate (claimed, filed, recovered): it must
        // survive a power cut. The new place first, so that a cut in between can at worst
        // leave the file in both folders, never in neither.
        KVX_FAILPOINT("fs.rename-noreplace.after-rename");
        if (sync == MoveSync::Later) return {};
        const std::string toDir = dirName(to), fromDir = dirName(from);
        syncDir(toDir);
        if (fromDir != toDir) {
            KVX_FAILPOINT("fs.rename-noreplace.before-source-sync");
            syncDir(fromDir);
        }
        return {};
    }
    ErrorKind kind = ErrorKind::Other;
    if (err == EEXIST || err == ENOTEMPTY) {
        kind = ErrorKind::Exists;
    } else if (err == ENOENT) {
        // The same code comes back when the target's directory is missing; only a
        // vanished source means that someone else took the file.
        struct ::stat st{};
        if (::lstat(from.c_str(), &st) != 0 && errno == ENOENT) kind = ErrorKind::NotFound;
    }
    return renameError(from, to, err, kind);
}

void syncMoves(const std::string& toDir, const std::string& fromDir) {
    syncDir(toDir);
    if (fromDir != toDir) {
        KVX_FAILPOINT("fs.sync-moves.before-source-sync");
        syncDir(fromDir);
    }
}

Expected<std::string> readFile(const std::string& path) {
    Fd fd(openRetry(path.c_str(), O_RDONLY));
    if (fd.get() < 0) return pathError("open", path, errno);
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return pathError("read", path, errno);
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    return data;
}

Expected<void> writeFile(const std::string& path, std::string_view data) {
    KVX_DURABILITY_OPERATION();
    KVX_DURABILITY(beforeOpenForWrite(path));
    Fd fd(openRetry(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    if (fd.get() < 0) return pathError("open", path, errno);
    KVX_DURABILITY(openedForWrite(path));
    if (int err = writeAll(fd.get(), data)) return pathError("write", path, err);
    if (::close(fd.release()) != 0) return pathError("close", path, errno);
    return {};
}

// Writes under a temporary name and moves it over `path`; with `sync`, the content and then
// the directory entry are on disk before this returns.
static Expected<void> replaceWith(const std::string& path, std::string_view data, bool sync) {
    KVX_DURABILITY_OPERATION();
    auto tmp = writeTemp(path, data, sync ? TempFor::Replace : TempFor::ReplaceNoSync);
    if (!tmp) return tmp.error();
    KVX_DURABILITY(beforeRename(*tmp, path));
    if (::rename(tmp->c_str(), path.c_str()) != 0) {
        int err = errno;
        unlinkMade(*tmp);
        return renameError(*tmp, path, err, errnoKind(err));
    }
    KVX_DURABILITY(renamed(*tmp, path));
    if (sync) {
        KVX_FAILPOINT("fs.rename.before-dir-sync");
        syncDir(dirName(path));
    }
    return {};
}

Expected<void> writeFileAtomic(const std::string& path, std::string_view data) {
    return replaceWith(path, data, true);
}

Expected<void> writeFileAtomicNoSync(const std::string& path, std::string_view data) {
    return replaceWith(path, data, false);
}

// Writes a new file as an unnamed one in the target directory and then gives it its name,
// which fails when the name is taken. The expensive part of creating a file happens
// without the directory's lock, so many files filed into one directory at once do not
// queue behind each other's creation. Returns std::nullopt when the file system or the
// system cannot do this, and the caller takes the way through a temporary name.
static std::optional<Expected<void>> writeNewUnnamed(const std::string& path, std::string_view data) {
    const std::string dir = dirName(path);
    Fd fd(openRetry(dir.empty() ? "." : dir.c_str(), O_WRONLY | O_TMPFILE, 0644));
    if (fd.get() < 0) {
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return std::nullopt;
        return Expected<void>(pathError("open", path, errno));
    }
    KVX_DURABILITY(createdUnnamed(fd.get(), dir));
    if (int err = writeAll(fd.get(), data)) return Expected<void>(pathError("write", path, err));
    KVX_FAILPOINT("fs.write-new.before-sync");
    if (::fsync(fd.get()) != 0) return Expected<void>(pathError("sync", path, errno));
    KVX_DURABILITY(synced(fd.get()));
    KVX_FAILPOINT("fs.write-new.before-link");
    // linkat never replaces an existing name.
    const std::string self = fmt::format("/proc/self/fd/{}", fd.get());
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        const int err = errno;
        if (err == EEXIST) return Expected<void>(pathError("open", path, err));
        // No /proc to name the file through, or a link the file system refuses.
        return std::nullopt;
    }
    KVX_DURABILITY(linked(path));
    KVX_FAILPOINT("fs.link.before-dir-sync");
    syncDir(dir);
    return Expected<void>();
}

Expected<void> writeNewFile(const std::string& path, std::string_view data) {
    KVX_DURABILITY_OPERATION();
    if (auto written = writeNewUnnamed(path, data)) return *written;
    auto tmp = writeTemp(path, data, TempFor::Create);
    if (!tmp) return tmp.error();
    if (int err = moveNoReplace(tmp->c_str(), path.c_str())) {
        unlinkMade(*tmp);
        // Worded as the exclusive create it stands for.
        return pathError("open", path, err);
    }
    KVX_FAILPOINT("fs.link.before-dir-sync");
    syncDir(dirName(path));
    return {};
}

Expected<void> createEmptyFile(const std::string& path) {
    KVX_DURABILITY_OPERATION();
    Fd fd(openRetry(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
    if (fd.get() < 0) return pathError("open", path, errno);
    KVX_DURABILITY(createdNew(path));
    // Nothing was written: a failing close loses no data.
    ::close(fd.release());
    return {};
}

bool canOpenReadWrite(const std::string& path) {
    int fd = openRetry(path.c_str(), O_RDWR);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

Expected<void> appendSynced(const std::string& path, std::string_view data) {
    KVX_DURABILITY_OPERATION();
    const bool existed = exists(path);
    KVX_DURABILITY(beforeOpenForWrite(path));
    Fd fd(openRetry(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644));
    if (fd.get() < 0) return pathError("open", path, errno);
    KVX_DURABILITY(openedForWrite(path));
    if (int err = writeAll(fd.get(), data)) return pathError("write", path, err);
    KVX_FAILPOINT("fs.append.before-sync");
    if (::fdatasync(fd.get()) != 0) return pathError("sync", path, errno);
    KVX_DURABILITY(synced(fd.get()));
    if (!existed) {
        KVX_FAILPOINT("fs.append.before-dir-sync");
        syncDir(dirName(path));  // a new name is durable only with its directory
    }
    return {};
}

Expected<std::FILE*> openAppend(const std::string& path) {
    KVX_DURABILITY_OPERATION();
    // The stream's writes are not reported one by one: the file counts as changed from here.
    KVX_DURABILITY(beforeOpenForWrite(path));
    int fd = openRetry(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) return pathError("open", path, errno);
    KVX_DURABILITY(openedForWrite(path));
    std::FILE* f = ::fdopen(fd, "a");
    if (!f) {
        int err = errno;
        ::close(fd);
        return pathError("open", path, err);
    }
    return f;
}

Expected<std::int64_t> freeBytes(const std::string& path) {
    struct ::statvfs st {};
    if (::statvfs(path.empty() ? "." : path.c_str(), &st) != 0) return pathError("statvfs", path, errno);
    return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

std::optional<std::string> networkDrive(const std::string& path) {
    struct ::statfs st {};
    if (::statfs(path.empty() ? "." : path.c_str(), &st) != 0) return std::nullopt;
    // The types are 32-bit numbers; a 32-bit f_type would carry the high ones negative.
    return networkFileSystemOfType(static_cast<std::uint32_t>(st.f_type));
}

Expected<void> removeFile(const std::string& path) {
    KVX_DURABILITY_OPERATION();
    KVX_DURABILITY(beforeUnlink(path));
    if (::unlink(path.c_str()) != 0) {
        if (errno != ENOENT) return pathError("remove", path, errno);
        return {};
    }
    KVX_DURABILITY(unlinked(path));
    KVX_FAILPOINT("fs.remove.after-unlink");
    return {};
}

Expected<std::FILE*> openForViewing(const std::string& path) {
    // An open file never stands in the way of a rename here.
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return pathError("open", path, errno);
    return f;
}

Expected<void> restrictToAdministrators(const std::string&) { return {}; }

std::optional<unsigned> readableByOthers(const std::string& path) {
    struct ::stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    if ((st.st_mode & (S_IRGRP | S_IROTH)) == 0) return std::nullopt;
    return static_cast<unsigned>(st.st_mode & 07777);
}

}  // namespace kvx::platform
