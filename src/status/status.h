// The status record published as status.json for monitoring tools.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

/// What waits, at a glance (backlog.json beside status.json).
struct BacklogRecord {
    std::int64_t ReceiptsWaiting = 0;                 // in the inbox and the processing directory
    std::optional<platform::TimePoint> OldestArrival;  // of those; nothing when none waits
    std::int64_t OutcomesUnknown = 0;                 // waiting for the operator
    std::vector<std::string> OutcomesUnknownFiles;    // their names, in the processing directory
    std::int64_t ReceiptsRefusedToday = 0;            // filed with a "Parse error: " since local midnight
    std::optional<platform::TimePoint> WaitingForTerminalSince;
    std::optional<std::int64_t> ArchiveFreeBytes;     // nothing when the volume cannot be examined
    std::optional<std::int64_t> ProcessingFreeBytes;
};

/// backlog.json's text: one key per line in field order, times in RFC 3339 with the local
/// offset, null for what is not there; no line break at the end.
std::string backlogJson(const BacklogRecord& record);

/// The status file's text: one key per line in field order, times in RFC 3339 with the
/// local offset, a time never set as 0001-01-01T00:00:00Z, no line break at the end.
std::string statusJson(const StatusRecord& record);

}  // namespace kvx
