// Named crash points for the crash tests. KVX_FAILPOINT("name") marks a place where the
// process may be ended on purpose: between two steps whose order matters for what is left
// on disk. It expands to nothing unless KVX_FAILPOINTS is defined, which only the test
// variants of the libraries are (kvx_platform_fp, kvx_intake_fp, linked into kvxagent-fp);
// the shipped kvxagent holds no point and no code for them.
//
// In a build with points, each point passes its name to kvx::failpoint::reached() as one
// string literal "kvx-failpoint:<name>", so a binary can be searched for the names it
// holds (see cmake/check-failpoints.cmake). The runtime (src/platform/failpoint.cpp) reads,
// once, at the first point reached:
//   KVX_FAILPOINT=<name> or <name>#<n>   the point that ends the process: the n-th time it
//                                        is reached, counted over all threads (n = 1 when
//                                        not given)
//   KVX_FAILPOINT_MODE=kill              end at once with exit code 86, as a kill would:
//                                        no destructors, no atexit handlers, no flushing
//                                        of stdio buffers (the default)
//   KVX_FAILPOINT_MODE=powerloss         first roll the file system under
//                                        KVX_POWERLOSS_ROOT back to what a power cut could
//                                        leave (platform/durability.h), then end the same
//                                        way; POSIX only (elsewhere it acts as kill)
//   KVX_FAILPOINT_TRACE=<file>           append the name of every point reached, one line
//                                        per hit, flushed to the system before the process
//                                        goes on (a later reader sees it after a kill)
//
// The points of the file operations (src/platform/fs-posix.cpp, fs-win32.cpp), named
// fs.<operation>.<where>:
//   fs.write-atomic.before-sync      writeFileAtomic: the temporary file holds the data, not
//                                    yet synced
//   fs.write-atomic.before-rename    writeFileAtomic: the temporary file is synced, not yet
//                                    moved over the target
//   fs.rename.before-dir-sync        writeFileAtomic: moved over the target, the directory
//                                    not yet synced (Windows: right after the move)
//   fs.write-new.before-sync         writeNewFile: the new file holds the data, not yet synced
//   fs.write-new.before-link         writeNewFile: the new file is synced, its name not yet
//                                    given (linked or moved into place)
//   fs.link.before-dir-sync          writeNewFile: the name is given, the directory not yet
//                                    synced (Windows: right after the move)
//   fs.append.before-sync            appendSynced: the data is appended, not yet synced
//   fs.append.before-dir-sync        appendSynced of a file it created: the data is synced,
//                                    the directory not yet (POSIX only)
//   fs.rename-noreplace.after-rename renameNoReplace: the name has moved, neither folder
//                                    synced yet
//   fs.rename-noreplace.before-source-sync  renameNoReplace across folders: the target's
//                                    folder is synced, the source's not yet (POSIX only)
//   fs.sync-moves.before-source-sync syncMoves: the target's folder is synced, the
//                                    source's not yet (POSIX only)
//   fs.remove.after-unlink           removeFile: the name is gone (only when there was one)
// Points of the receipt flow are placed with the same macro in src/intake.
#pragma once

#ifdef KVX_FAILPOINTS

#include <optional>
#include <string>
#include <string_view>

namespace kvx::failpoint {

/// The prefix of every point's name in the binary.
inline constexpr std::string_view kTag = "kvx-failpoint:";

/// The exit code of a process ended at a point.
inline constexpr int kExitCode = 86;

/// Called at each point with "kvx-failpoint:<name>"; returns only when the process goes on.
void reached(const char* taggedName) noexcept;

/// Which hit of which point ends the process.
struct Target {
    std::string name;
    long hit = 1;
};

/// Reads "<name>" or "<name>#<n>" (n >= 1); nothing when the text is not of that form.
std::optional<Target> parseTarget(std::string_view text);

}  // namespace kvx::failpoint

#define KVX_FAILPOINT(name) ::kvx::failpoint::reached("kvx-failpoint:" name)

#else

#define KVX_FAILPOINT(name) static_cast<void>(0)

#endif
