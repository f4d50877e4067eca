/*
 * Turns a status record and a backlog record into JSON text: each function fills an object key by
 * key and hands it to the writer. Keys come out in the order of assignment, so moving a line
 * changes the published text. A time not set becomes the zero time in the status and null in the
 * backlog.
 */
#include "status/status.h"

#include "common/textfmt.h"
#include "json/write.h"

namespace kvx {

namespace {

// The epoch value of a time point stands for "never set", shown as the zero time.
std::string timeText(platform::TimePoint t) {
    // Tested before the conversion, which would show it as a date around 1 January 1970.
    if (t == platform::TimePoint{}) return std::string(kZeroTimeText);
    return rfc3339(platform::toLocal(t), true);
}

}  // namespace

std::string statusJson(const StatusRecord& r) {
    json::Value v = json::Value::object();
    v["version"] = r.Version;
    v["status"] = r.Status;
    v["start_time"] = timeText(r.StartTime);
    v["last_processed"] = r.LastProcessed;
    v["last_processed_time"] = timeText(r.LastProcessedTime);
    v["files_processed"] = r.FilesProcessed;
    v["files_error"] = r.FilesError;
    v["currently_processing"] = r.CurrentlyProcessing;
    // Unlike last_processed, which stays as "", this key disappears, so a reader must allow for
    // its absence.
    if (!r.LastError.empty()) v["last_error"] = r.LastError;
    v["config_loaded"] = timeText(r.ConfigLoaded);
    // Only texts and integers: the writer has nothing it could refuse.
    auto text = json::write(v);
    return text ? std::move(*text) : std::string("{}");
}

std::string backlogJson(const BacklogRecord& r) {
    const auto timeOrNull = [](const std::optional<platform::TimePoint>& t) {
        return t ? json::Value(rfc3339(platform::toLocal(*t), true)) : json::Value(nullptr);
    };
    const auto bytesOrNull = [](const std::optional<std::int64_t>& b) {
        // Tests presence, not value: a full volume with 0 bytes free is written as 0, not null.
        return b ? json::Value(*b) : json::Value(nullptr);
    };
    json::Value v = json::Value::object();
    v["receipts_waiting"] = r.ReceiptsWaiting;
    v["oldest_arrival"] = timeOrNull(r.OldestArrival);
    v["outcomes_unknown"] = r.OutcomesUnknown;
    // Made even without names, so the key then holds an empty array.
    json::Value names = json::Value::array();
    for (const auto& n : r.OutcomesUnknownFiles) names.push_back(n);
    v["outcomes_unknown_files"] = std::move(names);
    v["receipts_refused_today"] = r.ReceiptsRefusedToday;
    v["waiting_for_terminal_since"] = timeOrNull(r.WaitingForTerminalSince);
    v["archive_free_bytes"] = bytesOrNull(r.ArchiveFreeBytes);
    v["processing_free_bytes"] = bytesOrNull(r.ProcessingFreeBytes);
    auto text = json::write(v);
    return text ? std::move(*text) : std::string("{}");
}

}  // namespace kvx
