// What a power cut could take away: a record of the file-system changes that are not yet
// durable, and a way to undo them on the real file system. For the crash tests only: the
// file operations report to it in builds with KVX_FAILPOINTS (kvx_platform_fp, linked into
// kvxagent-fp and the tests of this module); the shipped build neither reports nor holds it.
//
// The model (POSIX):
//  - File data. A file's content is durable from the end of an fsync or fdatasync of it
//    on. When a file is about to change in place while durable (a write, a truncation, an
//    append, an open for appending), its content is kept first; a file created here starts
//    with an empty durable content. At a power cut a file whose data changed since its last
//    sync goes back to the kept content. Data is followed by inode, so a rename carries it.
//  - Directory entries. Creating a name (an exclusive create, an open that creates, the
//    link of an unnamed file, a rename's target, a mkdir), a rename and an unlink are
//    durable once their directory has been synced by a sync that started after the change;
//    a rename across two directories only once both have been. At a power cut the changes
//    that are not durable are undone newest first: a created name disappears (a made
//    directory with all it holds), a rename moves back and the file it replaced comes back
//    with that file's durable content, an unlinked name comes back with its durable content.
//  - What is never reported is taken as durable: files and directories that were there
//    before tracking began, or that others (the test itself) wrote.
//  - Only paths under the root count; changes elsewhere are not recorded. (A rename into or
//    out of the root is recorded as a whole and undone as a whole.)
//
// Limits:
//  - The worst case of each change alone, not every state a real file system could reach:
//    a partly written file is either all new (synced) or all old, and changes are undone
//    in the order they were made (a file system may commit later entries before earlier).
//  - Only what goes through src/platform/fs.h is seen. Writes through a stream from
//    openAppend are not reported one by one: the file counts as changed from its opening
//    on, so an unsynced log goes back to what it held when it was opened. Lines written by
//    other threads while the roll-back runs may still land.
//  - Recreated files get mode 0644 and a new inode; owners, modes and times are not
//    restored, nor links other than regular files (a replaced link or directory is not
//    brought back).
//  - Another thread's operation in progress when the cut comes is let finish first (up to
//    ten seconds), and further operations wait forever; a thread writing outside these
//    operations is not stopped.
//  - Windows: nothing is tracked; a power-loss point acts as a kill.
#pragma once

#include <cstdint>
#include <string>

#include "common/expected.h"

namespace kvx::platform::durability {

// ---- For tests and the fail-point runtime ----

/// Starts tracking the changes under `root` (an existing directory), forgetting earlier
/// ones. Without a call, tracking starts at the first operation when the environment
/// variable KVX_POWERLOSS_ROOT names a root.
void trackUnder(const std::string& root);

/// Stops tracking and forgets what was recorded.
void stopTracking();

/// Whether changes are being tracked.
bool tracking();

/// Rolls the file system back to what a power cut now could leave, then goes on tracking
/// from that state (everything left is durable). Fails with the steps that could not be
/// undone (the others are undone all the same).
Expected<void> dropUnsynced();

/// For the fail-point runtime: lets other threads' file operations finish, holds back any
/// further ones for good, and drops what is not durable. Nothing when not tracking. The
/// caller ends the process afterwards.
void powerCut();

// ---- Reports of the file operations (no effect unless tracking) ----

/// Held across one mutating file operation, so that a power cut never lands in the middle
/// of another thread's operation.
class Operation {
public:
    Operation();
    ~Operation();
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

private:
    bool counted_ = false;
};

/// `path` is about to be opened to be written in place, created when missing.
void beforeOpenForWrite(const std::string& path);
/// ... and was opened.
void openedForWrite(const std::string& path);
/// An exclusive create made the name `path` with an empty file.
void createdNew(const std::string& path);
/// An unnamed file was created in `dir` and is open as `fd`.
void createdUnnamed(int fd, const std::string& dir);
/// The open file `fd` was synced (fsync or fdatasync).
void synced(int fd);
/// A name was given to an existing file (a link).
void linked(const std::string& path);
/// A rename from `from` to `to` is about to be made (keeps what `to` holds), and was made.
void beforeRename(const std::string& from, const std::string& to);
void renamed(const std::string& from, const std::string& to);
/// `path` is about to be unlinked (keeps what it holds), and was unlinked.
void beforeUnlink(const std::string& path);
void unlinked(const std::string& path);
/// A directory was made.
void madeDir(const std::string& path);
/// A sync of a directory is starting; the returned mark goes to dirSynced when it is done.
std::uint64_t dirSyncStarts(const std::string& dir);
void dirSynced(const std::string& dir, std::uint64_t mark);

}  // namespace kvx::platform::durability

// Calls of the file operations into the tracker, which vanish from builds without points.
#ifdef KVX_FAILPOINTS
#define KVX_DURABILITY(call) ::kvx::platform::durability::call
#define KVX_DURABILITY_OPERATION() const ::kvx::platform::durability::Operation kvxDurabilityOperation_
#else
#define KVX_DURABILITY(call) static_cast<void>(0)
#define KVX_DURABILITY_OPERATION() static_cast<void>(0)
#endif
