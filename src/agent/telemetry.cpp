#include <thread>

#include "agent/agent.h"
#include "platform/clock.h"

namespace kvx {

// Portal reports run on a task of their own so that a slow portal never holds up the
// processing flow; the stop does not wait for them.

void Agent::sendHeartbeatIfNeeded(const std::string& terminalId) {
    // Once a local calendar day: the portal hears that the till works, not how much.
    {
        const platform::TimePoint at = now();
        std::lock_guard lk(heartbeatMu_);
        if (lastHeartbeat_ != platform::TimePoint{}) {
            const platform::LocalTime before = platform::toLocal(lastHeartbeat_), today = platform::toLocal(at);
            if (before.year == today.year && before.yearDay == today.yearDay) return;
        }
        lastHeartbeat_ = at;
    }
    auto sink = telemetry_;
    std::thread([sink, terminalId] { sink->heartbeat(terminalId); }).detach();
}

void Agent::sendErrorTelemetry(const std::string& terminalId, const std::string& reason) {
    auto sink = telemetry_;
    std::thread([sink, terminalId, reason] { sink->errorReport(terminalId, reason); }).detach();
}

}  // namespace kvx
