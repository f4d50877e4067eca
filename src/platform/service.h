// The service host: runs the agent under the service manager or in the foreground,
// and carries out the service-control verbs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"

namespace kvx::platform {

struct ServiceIdentity {
    std::string name;
    std::string displayName;
    std::string description;
};

/// What the host drives: Start once, Stop once when told to stop.
class ServiceHandler {
public:
    virtual ~ServiceHandler() = default;
    virtual void Start() = 0;
    virtual void Stop() = 0;
};

/// Whether the process was started from an interactive console rather than by the
/// service manager. Decided once, at the first call.
bool isInteractive();

/// Runs the handler: as a service when the service manager started the process,
/// otherwise in the foreground until Ctrl-C / SIGTERM. Returns when the run has ended.
Expected<void> runService(const ServiceIdentity& id, ServiceHandler& handler);

/// Carries out "install", "uninstall", "start", "stop" or "restart". The error is the
/// inner text ("service Tellmar already exists", "Unknown action help"); the caller wraps it.
Expected<void> controlService(const ServiceIdentity& id, std::string_view verb);

/// One setting of the installed service that is not what "install" sets.
struct ServiceSettingDifference {
    std::string setting;   // "image path", "recovery actions", "pre-shutdown time-out"
    std::string found;     // as the service manager has it ("none" when it holds none)
    std::string expected;  // as "install" sets it
    std::string command;   // a command for an administrator's console that sets it
};

/// Reads the installed service's image path, recovery actions and pre-shutdown time-out
/// (Windows; on Linux the systemd unit's ExecStart, Restart and RestartSec) and compares each
/// with what "install" sets for this executable. Needs only the right to read the service's
/// configuration. Empty when all are as "install" sets them; an error when the service is not
/// installed ("service Tellmar is not installed") or cannot be read.
Expected<std::vector<ServiceSettingDifference>> compareServiceSettings(const ServiceIdentity& id);

/// Puts quotes around the installed service's image path when it has none, contains a space
/// and names an existing file as a whole: unquoted, Windows tries "C:\Program.exe" and
/// the like before it. Returns the new image path, or nothing when there was nothing to mend
/// (always nothing on Linux, where systemd would not have started such a unit at all).
/// Needs the right to change the service's configuration (the service's own account has it).
Expected<std::optional<std::string>> quoteServiceImagePath(const ServiceIdentity& id);

}  // namespace kvx::platform
