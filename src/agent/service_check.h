// At each start as a service, the service's own settings against those "install" sets.
#pragma once

#include <vector>

#include "platform/service.h"
#include "status/log.h"

namespace kvx {

/// Compares the installed service's image path, recovery actions and pre-shutdown time-out
/// with what "install" sets: each one that differs is a warning event (1003) and a log line
/// with the value found, the value "install" sets and the command that sets it. An unquoted
/// image path with a space in it gets its quotes (logged). A service that cannot be read is a
/// log line. Returns the differences found.
std::vector<platform::ServiceSettingDifference> checkServiceSettings(Logger& log, const platform::ServiceIdentity& id);

}  // namespace kvx
