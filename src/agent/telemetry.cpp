/*
 * Runs each report on a detached thread that holds its own reference to the sink and copies of the
 * strings, so that it can outlive this object; a mutex guards the day check of the heartbeat.
 */
#include "agent/telemetry.h"

#include <thread>

namespace kvx {

Telemetry::Telemetry(std::shared_ptr<TelemetrySink> sink, Clock clock)
    : sink_(sink ? std::move(sink) : std::make_shared<TelemetrySink>()), clock_(std::move(clock)) {}

void Telemetry::sendHeartbeatIfNeeded(const std::string& terminalId) {
    // Once a local calendar day: the portal hears that the till works, not how much.
    {
        const platform::TimePoint at = clock_();
        std::lock_guard lk(heartbeatMu_);
        if (lastHeartbeat_ != platform::TimePoint{}) {
            const platform::LocalTime before = platform::toLocal(lastHeartbeat_), today = platform::toLocal(at);
            if (before.year == today.year && before.yearDay == today.yearDay) return;
        }
        // Set under the same lock as the check, so that of two callers arriving together only one
        // starts a thread. Nothing resets it if the sink fails.
        lastHeartbeat_ = at;
    }
    std::thread([sink = sink_, terminalId] { sink->heartbeat(terminalId); }).detach();
}

void Telemetry::sendErrorTelemetry(const std::string& terminalId, const std::string& reason) {
    std::thread([sink = sink_, terminalId, reason] { sink->errorReport(terminalId, reason); }).detach();
}

}  // namespace kvx
