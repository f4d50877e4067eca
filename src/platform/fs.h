// File-system operations the agent needs, with UTF-8 paths on every platform.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "platform/clock.h"

namespace kvx::platform {

/// Size and last modification time of a file.
struct FileInfo {
    std::int64_t size = 0;
    TimePoint modified;
    /// When the entry last changed in any way, a move included: about when a file arrived
    /// in its folder (POSIX: the later of its change and modification times; Windows: the
    /// later of its creation and last write times).
    TimePoint changed;
    bool isDirectory = false;
};

/// Full path of the running executable. Fails with the OS error text.
Expected<std::string> executablePath();

/// Directory part of a path ("" for a bare name), without a trailing separator.
std::string dirName(std::string_view path);

/// Last element of a path (after the last '/' or, on Windows, '\\').
std::string baseName(std::string_view path);

/// Joins a directory and a name with the platform separator; an empty dir gives the name.
std::string joinPath(std::string_view dir, std::string_view name);

/// The form in which two paths name the same place exactly when they are equal: absolute
/// (a relative path, the empty one included, is taken from the working directory, as every
/// file call takes it), "." and ".." resolved by text alone (links are not followed), one
/// separator between elements and none at the end but for a root. On Windows the separator
/// is '\\' and letters are lower-cased, as the file system ignores case; elsewhere the case
/// is kept, as names that differ in case are different names.
std::string comparablePath(const std::string& path);

/// The elements by which `path` lies below `root`, both taken as comparablePath takes them
/// (so in its letter case): none when they are the same place; nothing when `path` is
/// neither `root` nor inside it ("/a/bc" is not inside "/a/b").
std::optional<std::vector<std::string>> pathElementsBelow(const std::string& root, const std::string& path);

/// Metadata of a path. NotFound when it does not exist.
Expected<FileInfo> stat(const std::string& path);

/// Whether the path exists (false also when that cannot be determined). A link counts as
/// itself: a link whose target is gone exists.
bool exists(const std::string& path);

/// What a directory entry is, looked at without following a link.
enum class EntryKind { Regular, Directory, Link, Other };

/// The kind of the entry at `path` (a symbolic link, junction or other reparse point is a
/// Link; a FIFO, socket or device is Other). NotFound when there is none.
Expected<EntryKind> entryKind(const std::string& path);

/// Whether a name fits in one element of a path on this system (255 bytes on POSIX, 255
/// UTF-16 units on Windows).
bool nameFits(std::string_view name);

/// Whether a file name matches a pattern in which '*' stands for any run of characters;
/// bytes are compared exactly, so the match is case-sensitive on every system.
bool matchesNamePattern(std::string_view name, std::string_view pattern);

/// Names of the entries of a directory matching a case-sensitive pattern with one '*'
/// ("*.inp"), in byte order. Fails when the directory cannot be read.
Expected<std::vector<std::string>> listDir(const std::string& dir, std::string_view pattern);

/// Creates a directory with all missing parents (mode 0755). An existing directory is fine.
Expected<void> createDirs(const std::string& path);

/// When a move's directory entries are made durable: before the move returns, or by a
/// later syncMoves that covers many moves between the same two folders at once.
enum class MoveSync { Now, Later };

/// Renames a file, never replacing an existing target: fails with kind Exists when the
/// target name is taken and NotFound when the source is gone. Never copies. With
/// MoveSync::Later the POSIX build leaves both folders unsynced: nothing may depend on the
/// move until the caller's syncMoves for them has returned (Windows moves write through).
Expected<void> renameNoReplace(const std::string& from, const std::string& to, MoveSync sync = MoveSync::Now);

/// Makes the moves made with MoveSync::Later from `fromDir` into `toDir` survive a power
/// cut: the new place first, so that a cut in between can at worst leave a file in both
/// folders, never in neither.
void syncMoves(const std::string& toDir, const std::string& fromDir);

/// Reads a whole file. NotFound when it does not exist.
Expected<std::string> readFile(const std::string& path);

/// Writes a whole file (mode 0644), replacing one of that name: truncate, then write.
Expected<void> writeFile(const std::string& path, std::string_view data);

/// Writes a whole file so that readers see either the old or the new content: written
/// under a temporary name in the same directory and then moved over the old file.
Expected<void> writeFileAtomic(const std::string& path, std::string_view data);

/// Like writeFileAtomic, readers see either the old or the new content whole, but without
/// waiting for the disk: after a power cut the file may hold an earlier content. For files
/// that are rewritten often and only mirror state held in memory.
Expected<void> writeFileAtomicNoSync(const std::string& path, std::string_view data);

/// The name under which a whole-file write of `target` (a name, no directory) writes its
/// content first: ".<target>.tmp-<tag as 16 hex digits>". Every tag gives the same length.
std::string writeTempName(std::string_view target, std::uint64_t tag = 0);

/// True for the name of a temporary file that an atomic write of `target` left behind when
/// the process died in the middle of it (".<target>.tmp-<16 hex digits>").
bool isWriteTempOf(std::string_view name, std::string_view target);

/// Creates a new file with the data, failing with kind Exists when the name is taken.
/// The content is complete on disk before the name appears.
Expected<void> writeNewFile(const std::string& path, std::string_view data);

/// Creates an empty file (mode 0644), failing with kind Exists when the name is taken. Nothing
/// is synced: on POSIX the name survives a power cut once its folder is synced (a later
/// syncMoves, or any sync of that folder); on Windows once a later move on the same volume
/// has been written through (a volume's metadata changes reach the disk in the order they
/// were made, so that move carries this one with it).
Expected<void> createEmptyFile(const std::string& path);

/// Whether the file can be opened for reading and writing without creating or truncating it.
bool canOpenReadWrite(const std::string& path);

/// Appends the data to a file (created 0644 when missing) and waits until it is on disk.
Expected<void> appendSynced(const std::string& path, std::string_view data);

/// Opens a file for appending (created 0644 when missing, never truncated).
Expected<std::FILE*> openAppend(const std::string& path);

/// The bytes free for an unprivileged user on the volume that holds `path` (a folder).
/// Fails with the system's error when the volume cannot be examined.
Expected<std::int64_t> freeBytes(const std::string& path);

/// When the folder `path` lies on a network drive, which kind, named as in
/// platform/network_drive.h ("nfs", "cifs", "UNC path", "drive Z:"); nothing for this
/// machine's own disks and when the system cannot tell (a folder that is not there).
std::optional<std::string> networkDrive(const std::string& path);

/// Removes a file; a missing file is fine.
Expected<void> removeFile(const std::string& path);

/// Opens an existing file for reading as a log viewer does: others may go on reading and
/// writing it, but on Windows nobody may rename or delete it while it is open. Close it
/// with fclose. (Tests stand in for such a reader with it.)
Expected<std::FILE*> openForViewing(const std::string& path);

/// Gives a file the access list of a file holding secrets: full control for local system
/// and the administrators, nothing for other users and nothing inherited from the folder.
/// On POSIX nothing is changed (the file keeps its mode; see readableByOthers).
Expected<void> restrictToAdministrators(const std::string& path);

/// The permission bits of a file (0644) when users other than its owner may read it;
/// nothing when they may not or the file cannot be looked at. Always nothing on Windows,
/// where the access list, not a mode, decides that.
std::optional<unsigned> readableByOthers(const std::string& path);

}  // namespace kvx::platform
