/*
 * Compares the complete status text, once for a nearly empty record and once for a filled one, so
 * that key order, indentation, escaping and the missing final line break are all fixed. A change
 * to any of them fails here before it reaches the tools that read the file.
 */
#include "status/status.h"

#include <chrono>

#include <gtest/gtest.h>

#include "common/textfmt.h"

namespace kvx {
namespace {

TEST(StatusJson, FreshRecordShowsZeroTimesAndNoLastError) {
    StatusRecord r;
    r.Version = "1.0.11";
    r.Status = "running";
    EXPECT_EQ(statusJson(r),
              "{\n"
              "  \"version\": \"1.0.11\",\n"
              "  \"status\": \"running\",\n"
              "  \"start_time\": \"0001-01-01T00:00:00Z\",\n"
              "  \"last_processed\": \"\",\n"
              "  \"last_processed_time\": \"0001-01-01T00:00:00Z\",\n"
              "  \"files_processed\": 0,\n"
              "  \"files_error\": 0,\n"
              "  \"currently_processing\": 0,\n"
              "  \"config_loaded\": \"0001-01-01T00:00:00Z\"\n"
              "}");
}

TEST(StatusJson, FilledRecord) {
    using namespace std::chrono;
    const platform::TimePoint start =
        sys_days{year{2025} / 3 / 7} + hours{13} + minutes{5} + seconds{9} + milliseconds{42};
    const platform::TimePoint processed = start + minutes{1};
    StatusRecord r;
    r.Version = "1.0.11";
    r.Status = "stopped";
    r.StartTime = start;
    r.LastProcessed = "R&D<1>.INP";
    r.LastProcessedTime = processed;
    // Above the 32-bit range (4294967295 at most), so a narrower counter or a switch to exponent
    // notation would show.
    r.FilesProcessed = 12345678901;
    r.FilesError = 2;
    r.CurrentlyProcessing = 3;
    r.LastError = "API error: API error (HTTP 503): \"busy\"";
    r.ConfigLoaded = start;
    // The local offset depends on the machine, so the expected text comes from the same conversion
    // as the code under test. The next check is therefore needed: a fraction lost in rfc3339 would
    // be lost on both sides and the comparison would still pass.
    const std::string startText = rfc3339(platform::toLocal(start), true);
    EXPECT_NE(startText.find(".042"), std::string::npos);  // fraction digits as needed
    EXPECT_EQ(statusJson(r),
              "{\n"
              "  \"version\": \"1.0.11\",\n"
              "  \"status\": \"stopped\",\n"
              "  \"start_time\": \"" + startText + "\",\n"
              "  \"last_processed\": \"R\\u0026D\\u003c1\\u003e.INP\",\n"
              "  \"last_processed_time\": \"" + rfc3339(platform::toLocal(processed), true) + "\",\n"
              "  \"files_processed\": 12345678901,\n"
              "  \"files_error\": 2,\n"
              "  \"currently_processing\": 3,\n"
              "  \"last_error\": \"API error: API error (HTTP 503): \\\"busy\\\"\",\n"
              "  \"config_loaded\": \"" + startText + "\"\n"
              "}");
}

}  // namespace
}  // namespace kvx
