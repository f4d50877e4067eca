// One agent per folder set: an exclusive lock on a file, held for as long as the object
// lives. The system drops it when the process ends in any way, so a holder that crashed
// never blocks the next start.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/expected.h"

namespace kvx::platform {

/// A held lock; released when destroyed.
class FolderLock {
public:
    virtual ~FolderLock() = default;
};

/// Takes the exclusive lock on `path` (the file is created when missing) without waiting and
/// writes this process's ID into it. Fails with kind Exists when another holder has it (then
/// `holder` gets that holder's process ID when the file tells it), other kinds when the file
/// cannot be opened. Two opens in one process are two holders: the second one is refused.
Expected<std::unique_ptr<FolderLock>> lockFolder(const std::string& path, std::optional<long>* holder = nullptr);

}  // namespace kvx::platform
