// File system on Windows. Paths are UTF-8 inside the agent and UTF-16 at every API call;
// error texts are "<op> <path>: <system text>" with the path as the caller wrote it.
#include "platform/fs.h"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cwchar>
#include <mutex>
#include <random>

#include "common/failpoint.h"
#include "platform/fs-win32.h"
#include "platform/network_drive.h"
#include "platform/win32-internal.h"

#include <aclapi.h>
#include <sddl.h>

namespace kvx::platform {

using win32::Handle;
using win32::pathError;
using win32::widen;

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr long long kUnixEpochInFiletime = 116444736000000000LL;
constexpr int kReplaceAttempts = 20;
constexpr DWORD kReplacePauseMs = 25;

TimePoint fromFiletime(const FILETIME& ft) {
    long long ticks = (static_cast<long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
        std::chrono::nanoseconds((ticks - kUnixEpochInFiletime) * 100)));
}

Error renameError(const std::string& from, const std::string& to, DWORD code, ErrorKind kind) {
    return Error(fmt::format("rename {} {}: {}", from, to, win32::errorText(code)), kind);
}

HANDLE openFile(const std::string& path, DWORD access, DWORD share, DWORD disposition,
                DWORD flags = FILE_ATTRIBUTE_NORMAL) {
    return ::CreateFileW(widen(path).c_str(), access, share, nullptr, disposition, flags, nullptr);
}

DWORD writeAll(HANDLE h, std::string_view data) {
    while (!data.empty()) {
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
        DWORD done = 0;
        if (!::WriteFile(h, data.data(), chunk, &done, nullptr)) return ::GetLastError();
        data.remove_prefix(done);
    }
    return ERROR_SUCCESS;
}

bool isDirectory(const std::string& path) {
    DWORD attrs = ::GetFileAttributesW(widen(path).c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// What a temporary file is written for: which fail points its steps pass.
enum class TempFor { Replace, ReplaceNoSync, Create };

// Writes the data under a fresh name beside `path`, flushed to disk unless for
// ReplaceNoSync, and returns that name.
Expected<std::string> writeTemp(const std::string& path, std::string_view data, TempFor purpose) {
    const bool sync = purpose != TempFor::ReplaceNoSync;
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    const std::string dir = dirName(path);
    const std::string base = baseName(path);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string tmp = joinPath(dir, writeTempName(base, rng()));
        Handle h(openFile(tmp, GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW));
        if (!h.valid()) {
            DWORD err = ::GetLastError();
            if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) continue;
            return pathError("open", tmp, err);
        }
        DWORD err = writeAll(h.get(), data);
        if (err == ERROR_SUCCESS && purpose == TempFor::Replace) KVX_FAILPOINT("fs.write-atomic.before-sync");
        if (err == ERROR_SUCCESS && purpose == TempFor::Create) KVX_FAILPOINT("fs.write-new.before-sync");
        if (err == ERROR_SUCCESS && sync && !::FlushFileBuffers(h.get())) err = ::GetLastError();
        h.reset();
        if (err != ERROR_SUCCESS) {
            ::DeleteFileW(widen(tmp).c_str());
            return pathError("write", tmp, err);
        }
        if (purpose == TempFor::Replace) KVX_FAILPOINT("fs.write-atomic.before-rename");
        if (purpose == TempFor::Create) KVX_FAILPOINT("fs.write-new.before-link");
        return tmp;
    }
    return Error(fmt::format("open {}: could not pick a temporary name", path));
}

}  // namespace

Expected<std::string> executablePath() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return Error(fmt::format("GetModuleFileName: {}", win32::errorText(::GetLastError())));
        if (n < buf.size()) {
            buf.resize(n);
            return win32::narrow(buf);
        }
        buf.resize(buf.size() * 2);
    }
}

namespace {

// The elements of `path` after `root`, both in comparable form.
std::optional<std::vector<std::string>> elementsBelow(std::string_view root, std::string_view path) {
    if (path == root) return std::vector<std::string>{};
    if (!path.starts_with(root)) return std::nullopt;
    std::string_view rest = path.substr(root.size());
    // Only a drive's root ("c:\") ends in a separator; below any other the next character
    // must be one.
    if (root.back() != '\\') {
        if (rest.front() != '\\') return std::nullopt;
        rest.remove_prefix(1);
    }
    std::vector<std::string> out;
    for (size_t sep; (sep = rest.find('\\')) != std::string_view::npos; rest.remove_prefix(sep + 1))
        out.emplace_back(rest.substr(0, sep));
    out.emplace_back(rest);
    return out;
}

}  // namespace

std::string comparablePath(const std::string& path) {
    const std::wstring in = widen(path.empty() ? "." : path);
    // The system's own resolution: the working directory (of the drive, for "C:x"), "." and
    // "..", '/' as '\', and the trailing dots and spaces it drops from names.
    std::wstring full;
    if (DWORD need = ::GetFullPathNameW(in.c_str(), 0, nullptr, nullptr); need > 0) {
        full.resize(need);
        const DWORD got = ::GetFullPathNameW(in.c_str(), need, full.data(), nullptr);
        full.resize(got < need ? got : 0);  // 0: failed, or the working directory grew meanwhile
    }
    if (full.empty()) {
        full = in;
        std::replace(full.begin(), full.end(), L'/', L'\\');
    }
    while (full.size() > 1 && full.back() == L'\\' && !(full.size() == 3 && full[1] == L':')) full.pop_back();
    // Names are compared without regard to case, by the invariant mapping, so that the
    // result does not depend on the user's language.
    const int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, full.data(), static_cast<int>(full.size()),
                                  nullptr, 0, nullptr, nullptr, 0);
    if (n > 0) {
        std::wstring lower(static_cast<size_t>(n), L'\0');
        if (::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, full.data(), static_cast<int>(full.size()),
                            lower.data(), n, nullptr, nullptr, 0) == n)
            full = std::move(lower);
    }
    return win32::narrow(full);
}

std::optional<std::vector<std::string>> pathElementsBelow(const std::string& root, const std::string& path) {
    return elementsBelow(comparablePath(root), comparablePath(path));
}

Expected<FileInfo> stat(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &data))
        return pathError("stat", path, ::GetLastError());
    FileInfo info;
    info.isDirectory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (!info.isDirectory)
        info.size = (static_cast<std::int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    info.modified = fromFiletime(data.ftLastWriteTime);
    info.changed = std::max(info.modified, fromFiletime(data.ftCreationTime));
    return info;
}

bool exists(const std::string& path) {
    return ::GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

Expected<EntryKind> entryKind(const std::string& path) {
    // The attributes of the entry itself: a link or junction is never followed here.
    const DWORD attrs = ::GetFileAttributesW(widen(path).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return pathError("stat", path, ::GetLastError());
    if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return EntryKind::Link;
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::Directory;
    if (attrs & FILE_ATTRIBUTE_DEVICE) return EntryKind::Other;
    return EntryKind::Regular;
}

bool nameFits(std::string_view name) { return widen(name).size() <= 255; }

Expected<std::vector<std::string>> listDir(const std::string& dir, std::string_view pattern) {
    // The system's own wildcard matching ignores case and also matches short 8.3 names
    // ("*.inp" would find "x.inpx"), so every entry is listed and matched here.
    WIN32_FIND_DATAW found{};
    HANDLE h = ::FindFirstFileExW(widen(joinPath(dir, "*")).c_str(), FindExInfoBasic, &found,
                                  FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    std::vector<std::string> names;
    if (h == INVALID_HANDLE_VALUE) {
        DWORD err = ::GetLastError();
        // No entry at all (a drive's empty root) is an empty listing, not an error.
        if (err == ERROR_FILE_NOT_FOUND && isDirectory(dir)) return names;
        return pathError("open", dir, err);
    }
    for (;;) {
        std::wstring_view wname = found.cFileName;
        if (wname != L"." && wname != L"..") {
            std::string name = win32::narrow(wname);
            if (matchesNamePattern(name, pattern)) names.push_back(std::move(name));
        }
        if (!::FindNextFileW(h, &found)) {
            DWORD err = ::GetLastError();
            ::FindClose(h);
            if (err != ERROR_NO_MORE_FILES) return pathError("readdir", dir, err);
            break;
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

Expected<void> createDirs(const std::string& path) {
    DWORD attrs = ::GetFileAttributesW(widen(path).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
        if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
        return pathError("mkdir", path, ERROR_DIRECTORY);
    }
    std::string parent = dirName(path);
    if (!parent.empty() && parent != path) {
        auto made = createDirs(parent);
        if (!made) return made;
    }
    if (!::CreateDirectoryW(widen(path).c_str(), nullptr)) {
        DWORD err = ::GetLastError();
        // Someone else may have created it meanwhile, which is just as good.
        if (isDirectory(path)) return {};
        return pathError("mkdir", path, err);
    }
    return {};
}

// Moves write through at once (MOVEFILE_WRITE_THROUGH), so a later sync has nothing left to do.
Expected<void> renameNoReplace(const std::string& from, const std::string& to, MoveSync) {
    // Without MOVEFILE_REPLACE_EXISTING the system refuses a taken name, and without
    // MOVEFILE_COPY_ALLOWED it never copies across volumes. Two moves of one file that
    // overlap can both report success, though (the second one renames the already moved
    // file onto itself), and a claim must have exactly one winner: the moves of this
    // process go one at a time, so a later one finds the source gone.
    static std::mutex oneAtATime;
    std::unique_lock lock(oneAtATime);
    if (::MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
        lock.unlock();
        KVX_FAILPOINT("fs.rename-noreplace.after-rename");
        return {};
    }
    DWORD err = ::GetLastError();
    lock.unlock();
    ErrorKind kind = ErrorKind::Other;
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) {
        kind = ErrorKind::Exists;
    } else if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
        // The same codes come back when the target's directory is missing; only a
        // vanished source means that someone else took the file.
        if (!exists(from)) kind = ErrorKind::NotFound;
    }
    return renameError(from, to, err, kind);
}

void syncMoves(const std::string&, const std::string&) {}

Expected<std::string> readFile(const std::string& path) {
    Handle h(openFile(path, GENERIC_READ, kShareAll, OPEN_EXISTING));
    if (!h.valid()) return pathError("open", path, ::GetLastError());
    std::string data;
    LARGE_INTEGER size{};
    if (::GetFileSizeEx(h.get(), &size) && size.QuadPart > 0) data.reserve(static_cast<size_t>(size.QuadPart));
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return pathError("read", path, ::GetLastError());
        if (n == 0) break;
        data.append(buf, n);
    }
    return data;
}

Expected<void> writeFile(const std::string& path, std::string_view data) {
    Handle h(openFile(path, GENERIC_WRITE, kShareAll, CREATE_ALWAYS));
    if (!h.valid()) return pathError("open", path, ::GetLastError());
    if (DWORD err = writeAll(h.get(), data)) return pathError("write", path, err);
    return {};
}

// Writes under a fresh name and moves it over `path`; with `sync`, the content and the move
// are on disk before this returns.
static Expected<void> replaceWith(const std::string& path, std::string_view data, bool sync) {
    auto tmp = writeTemp(path, data, sync ? TempFor::Replace : TempFor::ReplaceNoSync);
    if (!tmp) return tmp.error();
    const DWORD flags = MOVEFILE_REPLACE_EXISTING | (sync ? MOVEFILE_WRITE_THROUGH : 0);
    // A reader that has the old file open (a monitoring tool reading status.json) blocks
    // the replacement until it lets go; give it a moment before failing.
    DWORD err = ERROR_SUCCESS;
    for (int attempt = 0; attempt < kReplaceAttempts; ++attempt) {
        if (attempt > 0) ::Sleep(kReplacePauseMs);
        err = ::MoveFileExW(widen(*tmp).c_str(), widen(path).c_str(), flags)
                  ? ERROR_SUCCESS
                  : ::GetLastError();
        if (err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) break;
    }
    if (err != ERROR_SUCCESS) {
        ::DeleteFileW(widen(*tmp).c_str());
        return renameError(*tmp, path, err, win32::kindOf(err));
    }
    if (sync) KVX_FAILPOINT("fs.rename.before-dir-sync");  // the move was written through
    return {};
}

Expected<void> writeFileAtomic(const std::string& path, std::string_view data) {
    return replaceWith(path, data, true);
}

Expected<void> writeFileAtomicNoSync(const std::string& path, std::string_view data) {
    return replaceWith(path, data, false);
}

Expected<void> writeNewFile(const std::string& path, std::string_view data) {
    auto tmp = writeTemp(path, data, TempFor::Create);
    if (!tmp) return tmp.error();
    if (!::MoveFileExW(widen(*tmp).c_str(), widen(path).c_str(), MOVEFILE_WRITE_THROUGH)) {
        DWORD err = ::GetLastError();
        ::DeleteFileW(widen(*tmp).c_str());
        // Worded as the exclusive create it stands for.
        return pathError("open", path, err);
    }
    KVX_FAILPOINT("fs.link.before-dir-sync");  // the move was written through
    return {};
}

// Not flushed: NTFS logs the creation in the volume's journal, which a later move written
// through (MOVEFILE_WRITE_THROUGH) flushes up to that move, this creation included.
Expected<void> createEmptyFile(const std::string& path) {
    Handle h(openFile(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, CREATE_NEW));
    if (!h.valid()) return pathError("open", path, ::GetLastError());
    return {};
}

bool canOpenReadWrite(const std::string& path) {
    // Opened sharing nothing: any writer that still holds the file makes this fail, even
    // one that shares it for reading and writing (as the C runtime's fopen does), which is
    // how a file still being written is told apart.
    Handle h(openFile(path, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING));
    return h.valid();
}

Expected<void> appendSynced(const std::string& path, std::string_view data) {
    Handle h(openFile(path, FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, OPEN_ALWAYS));
    if (!h.valid()) return pathError("open", path, ::GetLastError());
    if (DWORD err = writeAll(h.get(), data)) return pathError("write", path, err);
    KVX_FAILPOINT("fs.append.before-sync");
    if (!::FlushFileBuffers(h.get())) return pathError("sync", path, ::GetLastError());
    return {};
}

// A C stream over an open handle, which the stream owns from then on (also on failure,
// the handle is closed).
static Expected<std::FILE*> streamOver(Handle& h, int flags, const char* mode, const std::string& path) {
    int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h.get()), flags);
    if (fd < 0) return Error(fmt::format("open {}: cannot make a descriptor", path));
    h.release();
    std::FILE* f = ::_fdopen(fd, mode);
    if (!f) {
        ::_close(fd);
        return Error(fmt::format("open {}: cannot make a stream", path));
    }
    return f;
}

Expected<std::FILE*> openAppend(const std::string& path) {
    // FILE_APPEND_DATA alone makes every write land at the end, even with other writers.
    Handle h(openFile(path, FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, OPEN_ALWAYS));
    if (!h.valid()) return pathError("open", path, ::GetLastError());
    return streamOver(h, _O_APPEND | _O_BINARY, "ab", path);
}

Expected<std::int64_t> freeBytes(const std::string& path) {
    ULARGE_INTEGER available{};
    if (!::GetDiskFreeSpaceExW(widen(path.empty() ? std::string(".") : path).c_str(), &available, nullptr, nullptr))
        return pathError("free space of", path, ::GetLastError());
    return static_cast<std::int64_t>(available.QuadPart);
}

std::optional<std::string> networkDrive(const std::string& path) {
    // The full path, as a relative one is taken from the working directory's drive.
    const std::wstring wide = widen(path.empty() ? std::string(".") : path);
    std::wstring full(MAX_PATH, L'\0');
    DWORD n = ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n >= full.size()) {
        full.resize(n);
        n = ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    }
    if (n == 0 || n >= full.size()) return std::nullopt;
    full.resize(n);
    // The volume the folder lies on (a drive's root, or the folder a volume is mounted on),
    // whose kind the system knows.
    std::wstring volume(full.size() + 2, L'\0');
    bool remote = false;
    if (::GetVolumePathNameW(full.c_str(), volume.data(), static_cast<DWORD>(volume.size()))) {
        volume.resize(std::wcslen(volume.c_str()));
        remote = ::GetDriveTypeW(volume.c_str()) == DRIVE_REMOTE;
    } else {
        volume.clear();
    }
    return networkDriveOf(win32::narrow(full), win32::narrow(volume), remote);
}

Expected<void> removeFile(const std::string& path) {
    if (!::DeleteFileW(widen(path).c_str())) {
        DWORD err = ::GetLastError();
        if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) return pathError("remove", path, err);
        return {};
    }
    KVX_FAILPOINT("fs.remove.after-unlink");
    return {};
}

Expected<std::FILE*> openForViewing(const std::string& path) {
    // Sharing reading and writing but not deletion, as most viewers open a file: a rename
    // or delete by anyone else fails with a sharing violation until it is closed.
    Handle h(openFile(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
    if (!h.valid()) return pathError("open", path, ::GetLastError());
    return streamOver(h, _O_RDONLY | _O_BINARY, "rb", path);
}

Expected<std::vector<std::uint8_t>> win32::administratorsOnlyDescriptor() {
    // Full control (FA) for local system (SY) and the administrators (BA); P protects the
    // list from the folder's inherited entries, which give every local user read access.
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;SY)(A;;FA;;;BA)", SDDL_REVISION_1,
                                                              &sd, nullptr))
        return Error("build the access list: " + win32::errorText(::GetLastError()));
    const auto* bytes = static_cast<const std::uint8_t*>(sd);
    std::vector<std::uint8_t> out(bytes, bytes + ::GetSecurityDescriptorLength(sd));
    ::LocalFree(sd);
    return out;
}

Expected<void> restrictToAdministrators(const std::string& path) {
    auto sd = win32::administratorsOnlyDescriptor();
    if (!sd) return sd.error();
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    if (!::GetSecurityDescriptorDacl(sd->data(), &present, &dacl, &defaulted) || !present)
        return Error("build the access list: no access list in the descriptor");
    std::wstring wide = widen(path);
    DWORD rc = ::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                       DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                       nullptr, dacl, nullptr);
    if (rc != ERROR_SUCCESS) return pathError("set the access list of", path, rc);
    return {};
}

std::optional<unsigned> readableByOthers(const std::string&) { return std::nullopt; }

}  // namespace kvx::platform
