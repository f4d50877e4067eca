#include "platform/lock.h"

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "platform/win32-internal.h"

namespace kvx::platform {

namespace {

// The lock covers one byte far past the process ID written at the start, so that a second
// agent can still read who holds it.
constexpr DWORD kLockOffset = 0x40000000;

class Win32Lock : public FolderLock {
public:
    explicit Win32Lock(HANDLE h) : h_(h) {}
    ~Win32Lock() override { ::CloseHandle(h_); }  // closing the handle ends the lock
private:
    HANDLE h_;
};

std::optional<long> pidIn(HANDLE h) {
    char buf[32] = {};
    OVERLAPPED at{};
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf - 1, &n, &at) || n == 0) return std::nullopt;
    char* end = nullptr;
    const long pid = std::strtol(buf, &end, 10);
    if (end == buf || pid <= 0) return std::nullopt;
    return pid;
}

}  // namespace

Expected<std::unique_ptr<FolderLock>> lockFolder(const std::string& path, std::optional<long>* holder) {
    HANDLE h = ::CreateFileW(win32::widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return win32::pathError("open", path, ::GetLastError());
    OVERLAPPED range{};
    range.Offset = kLockOffset;
    if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range)) {
        const DWORD err = ::GetLastError();
        if (holder) *holder = pidIn(h);
        ::CloseHandle(h);
        if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING)
            return Error(fmt::format("lock {}: held by another process", path), ErrorKind::Exists);
        return win32::pathError("lock", path, err);
    }
    // The process ID is for the operator's message only: a failure to write it costs nothing.
    const std::string pid = std::to_string(::GetCurrentProcessId()) + "\r\n";
    OVERLAPPED start{};
    DWORD written = 0;
    ::WriteFile(h, pid.data(), static_cast<DWORD>(pid.size()), &written, &start);
    LARGE_INTEGER size{};
    size.QuadPart = static_cast<LONGLONG>(pid.size());
    if (::SetFilePointerEx(h, size, nullptr, FILE_BEGIN)) ::SetEndOfFile(h);
    return std::unique_ptr<FolderLock>(new Win32Lock(h));
}

}  // namespace kvx::platform
