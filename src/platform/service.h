// The service host: runs the agent under the service manager or in the foreground,
// and carries out the service-control verbs.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace kvx::platform
