// A calendar time broken down in the machine's local time zone. The platform's clock fills
// it in; the text forms of common/textfmt.h read it.
#pragma once

#include <chrono>
#include <cstdint>

namespace kvx {

using TimePoint = std::chrono::system_clock::time_point;

/// A point in time broken down in the machine's local time zone.
struct LocalTime {
    int year = 1, month = 1, day = 1;        // month 1..12
    int hour = 0, minute = 0, second = 0;
    int yearDay = 0;                         // 0..365
    std::int64_t nanos = 0;                  // 0..999,999,999 within the second
    int offsetSeconds = 0;                   // local time minus UTC
};

}  // namespace kvx
