/*
 * Breaks a time point into local calendar fields with the C library's zone rules, and reads the
 * milliseconds since boot.
 */
#include "platform/clock.h"

#include <ctime>

namespace kvx::platform {

LocalTime toLocal(TimePoint t) {
    using namespace std::chrono;
    const auto since = t.time_since_epoch();
    auto secs = duration_cast<seconds>(since);
    auto nanos = duration_cast<nanoseconds>(since - secs).count();
    // The cast to seconds cuts toward zero, so -1 ns arrives as second 0 and -1 nanos, and leaves
    // as second -1 and 999999999.
    if (nanos < 0) {  // times before 1970 still break down with a positive fraction
        nanos += 1000000000;
        secs -= seconds(1);
    }
    std::time_t tt = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    localtime_r(&tt, &tm);
    LocalTime lt;
    // tm counts years from 1900 and months from 0; yearDay stays zero-based.
    lt.year = tm.tm_year + 1900;
    lt.month = tm.tm_mon + 1;
    lt.day = tm.tm_mday;
    lt.hour = tm.tm_hour;
    lt.minute = tm.tm_min;
    lt.second = tm.tm_sec;
    lt.yearDay = tm.tm_yday;
    lt.nanos = nanos;
    lt.offsetSeconds = static_cast<int>(tm.tm_gmtoff);
    return lt;
}

std::int64_t bootTicksMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace kvx::platform
