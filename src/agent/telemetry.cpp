#include <thread>

#include "agent/agent.h"

namespace kvx {

// Portal reports run on a task of their own so that a slow portal never holds up the
// processing flow; the stop does not wait for them.

void Agent::sendHeartbeatIfNeeded(const std::string& terminalId) {
    auto sink = telemetry_;
    std::thread([sink, terminalId] { sink->heartbeat(terminalId); }).detach();
}

void Agent::sendErrorTelemetry(const std::string& terminalId, const std::string& reason) {
    auto sink = telemetry_;
    std::thread([sink, terminalId, reason] { sink->errorReport(terminalId, reason); }).detach();
}

}  // namespace kvx
