// Local time from the system's time-zone rules. The rules of the year in question are used
// (dynamic time zones), so a date in last summer gets last summer's offset.
#include "platform/clock.h"

#include "platform/win32-internal.h"

namespace kvx::platform {

namespace {

// 100-ns intervals between 1601-01-01 (FILETIME's epoch) and 1970-01-01.
constexpr long long kFiletimeUnixOffset = 116444736000000000LL;

// Local time minus UTC at the given UTC second, or 0 when the system cannot say (dates
// outside FILETIME's range).
int offsetAt(long long unixSeconds) {
    long long ticks = unixSeconds * 10000000LL + kFiletimeUnixOffset;
    if (ticks < 0) return 0;
    FILETIME ft{static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(ticks >> 32)};
    SYSTEMTIME utc{}, local{};
    if (!::FileTimeToSystemTime(&ft, &utc)) return 0;
    // The zone's rules for that year, where the system keeps a history of them.
    DYNAMIC_TIME_ZONE_INFORMATION zone{};
    TIME_ZONE_INFORMATION rules{};
    const bool dated = ::GetDynamicTimeZoneInformation(&zone) != TIME_ZONE_ID_INVALID &&
                       ::GetTimeZoneInformationForYear(utc.wYear, &zone, &rules);
    if (!::SystemTimeToTzSpecificLocalTime(dated ? &rules : nullptr, &utc, &local)) return 0;
    FILETIME localFt{};
    if (!::SystemTimeToFileTime(&local, &localFt)) return 0;
    long long localTicks = (static_cast<long long>(localFt.dwHighDateTime) << 32) | localFt.dwLowDateTime;
    // SYSTEMTIME carries milliseconds; both sides had the same, so the difference is whole seconds.
    return static_cast<int>((localTicks - ticks) / 10000000LL);
}

}  // namespace

LocalTime toLocal(TimePoint t) {
    using namespace std::chrono;
    auto secs = floor<seconds>(t);
    const auto nanos = duration_cast<nanoseconds>(t - secs).count();
    const int offset = offsetAt(secs.time_since_epoch().count());
    const auto local = secs + seconds(offset);
    const auto day = floor<days>(local);
    const year_month_day ymd{day};
    const hh_mm_ss hms{local - day};
    LocalTime lt;
    lt.year = static_cast<int>(ymd.year());
    lt.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
    lt.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
    lt.hour = static_cast<int>(hms.hours().count());
    lt.minute = static_cast<int>(hms.minutes().count());
    lt.second = static_cast<int>(hms.seconds().count());
    lt.yearDay = static_cast<int>((day - sys_days{ymd.year() / January / 1}).count());
    lt.nanos = nanos;
    lt.offsetSeconds = offset;
    return lt;
}

std::int64_t bootTicksMs() { return static_cast<std::int64_t>(::GetTickCount64()); }

}  // namespace kvx::platform
