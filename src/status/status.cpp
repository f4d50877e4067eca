#include "status/status.h"

#include "common/textfmt.h"
#include "json/write.h"

namespace kvx {

namespace {

// The epoch value of a time point stands for "never set", shown as the zero time.
std::string timeText(platform::TimePoint t) {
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
    if (!r.LastError.empty()) v["last_error"] = r.LastError;
    v["config_loaded"] = timeText(r.ConfigLoaded);
    // Only texts and integers: the writer has nothing it could refuse.
    auto text = json::write(v);
    return text ? std::move(*text) : std::string("{}");
}

}  // namespace kvx
