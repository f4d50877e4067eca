// The reports to the maker's portal: the day's heartbeat and the "API error" filings, each
// handed to the portal sink on a detached thread of its own, so that a slow portal never
// holds up the file flow; the stop does not wait for them.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "status/log.h"

namespace kvx {

/// Reports to the maker's portal. The default sink does nothing; the agent only calls
/// these hooks, each on a detached thread of its own, and they must never hold up the flow.
class TelemetrySink {
public:
    virtual ~TelemetrySink() = default;
    /// The day's heartbeat: the first archiving of a fiscalised file on each local calendar
    /// day (answered by terminal `terminalId`).
    virtual void heartbeat(const std::string& terminalId) { (void)terminalId; }
    /// A file was filed as an "API error: ..." failure, with that reason.
    virtual void errorReport(const std::string& terminalId, const std::string& reason) {
        (void)terminalId; (void)reason;
    }
};

class Telemetry {
public:
    /// Reports to `sink` (one that does nothing when none is given), the days by `clock`.
    Telemetry(std::shared_ptr<TelemetrySink> sink, Clock clock);

    /// Hands the day's heartbeat to the sink: the first archiving of each local calendar day
    /// (lastHeartbeat keeps the day); never waits for it.
    void sendHeartbeatIfNeeded(const std::string& terminalId);
    /// Hands an "API error" filing to the sink; never waits for it.
    void sendErrorTelemetry(const std::string& terminalId, const std::string& reason);

private:
    const std::shared_ptr<TelemetrySink> sink_;
    const Clock clock_;
    std::mutex heartbeatMu_;
    platform::TimePoint lastHeartbeat_{};  // the last heartbeat handed to the sink; under heartbeatMu_
};

}  // namespace kvx
