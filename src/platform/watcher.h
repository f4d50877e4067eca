// File-change notification on one directory, or on one file through its directory.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "common/expected.h"

namespace kvx::platform {

/// Kinds of change, combinable.
enum WatchKind : unsigned {
    kCreate = 1u << 0,
    kWrite = 1u << 1,
    kRemove = 1u << 2,
    kRename = 1u << 3,
    kChmod = 1u << 4,
};

struct WatchEvent {
    std::string path;   // the watched directory joined with the entry's name
    unsigned kinds = 0;
};

/// What `next` came back with.
struct WatchResult {
    enum Type { Event, Error, Closed, Stopped, Quiet } type = Closed;  // Quiet: nothing within the limit
    WatchEvent event;      // for Event
    std::string error;     // for Error
};

class FileWatcher {
public:
    virtual ~FileWatcher() = default;

    /// Watches a directory (its entries, not subdirectories) or a single file. A file is
    /// watched through its directory, so a file replaced by a rename keeps being watched.
    virtual Expected<void> add(const std::string& path) = 0;

    /// Blocks until an event or a watcher error arrives, the watcher is closed, or the
    /// stop token fires.
    virtual WatchResult next(std::stop_token stop) = 0;

    /// The same, but returns Quiet once `limit` has passed without any of these.
    virtual WatchResult nextWithin(std::stop_token stop, std::chrono::milliseconds limit) = 0;

    /// Closes the watcher; a blocked `next` returns Closed. Safe to call twice.
    virtual void close() = 0;
};

/// Creates the platform's watcher (inotify / ReadDirectoryChangesW).
Expected<std::unique_ptr<FileWatcher>> makeFileWatcher();

}  // namespace kvx::platform
