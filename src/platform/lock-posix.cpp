#include "platform/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "platform/posix-internal.h"

namespace kvx::platform {

namespace {

class PosixLock : public FolderLock {
public:
    explicit PosixLock(int fd) : fd_(fd) {}
    ~PosixLock() override { ::close(fd_); }  // closing the descriptor ends the lock
private:
    int fd_;
};

Error lockError(std::string_view op, const std::string& path, int err) {
    return Error(fmt::format("{} {}: {}", op, path, posix::errnoText(err)), posix::errnoKind(err));
}

std::optional<long> pidIn(int fd) {
    char buf[32] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return std::nullopt;
    char* end = nullptr;
    const long pid = std::strtol(buf, &end, 10);
    if (end == buf || pid <= 0) return std::nullopt;
    return pid;
}

}  // namespace

Expected<std::unique_ptr<FolderLock>> lockFolder(const std::string& path, std::optional<long>* holder) {
    // flock locks an open file description, so a second open in this same process is
    // refused as well: one run of the agent per folder set, also inside one process.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return lockError("open", path, errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (holder) *holder = pidIn(fd);
        ::close(fd);
        if (err == EWOULDBLOCK) return Error(fmt::format("lock {}: held by another process", path), ErrorKind::Exists);
        return lockError("lock", path, err);
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    // The process ID is for the operator's message only: a failure to write it costs nothing.
    if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
    return std::unique_ptr<FolderLock>(new PosixLock(fd));
}

}  // namespace kvx::platform
