// The status record published as status.json for monitoring tools.
#pragma once

#include <cstdint>
#include <string>

#include "common/expected.h"
#include "platform/clock.h"

namespace kvx {

struct StatusRecord {
    std::string Version;
    std::string Status = "initializing";
    platform::TimePoint StartTime{};
    std::string LastProcessed;
    platform::TimePoint LastProcessedTime{};   // epoch value stands for "never"
    std::int64_t FilesProcessed = 0;
    std::int64_t FilesError = 0;
    std::int32_t CurrentlyProcessing = 0;
    std::string LastError;                     // "last_error" left out when empty
    platform::TimePoint ConfigLoaded{};
};

/// The status file's text: one key per line in field order, times in RFC 3339 with the
/// local offset, a time never set as 0001-01-01T00:00:00Z, no line break at the end.
std::string statusJson(const StatusRecord& record);

}  // namespace kvx
