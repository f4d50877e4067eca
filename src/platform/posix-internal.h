// Helpers shared by the POSIX implementations of the platform layer: the system's error
// texts and what kind of failure an errno value is. Included by *-posix.cpp only.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "common/ascii.h"
#include "common/expected.h"

namespace kvx::platform::posix {

/// The system's error text in the wording the rest of the agent's messages use:
/// "no such file or directory", "file exists", "permission denied".
inline std::string errnoText(int err) {
    const char* desc = strerrordesc_np(err);
    std::string text = desc ? desc : fmt::format("errno {}", err);
    if (!text.empty()) text[0] = ascii::toLower(text[0]);
    return text;
}

/// What a failed call's errno means to the caller: a missing or existing entry, the
/// machine running short (descriptors, memory, buffers, disk space: the same step may work
/// a little later), or anything else.
inline ErrorKind errnoKind(int err) {
    switch (err) {
    case ENOENT: return ErrorKind::NotFound;
    case EEXIST: return ErrorKind::Exists;
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
    case ENOSPC:
    case EDQUOT: return ErrorKind::Transient;
    default: return ErrorKind::Other;
    }
}

}  // namespace kvx::platform::posix
