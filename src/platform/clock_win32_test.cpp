// Local time from the system's zone rules, checked against the rules themselves.
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <windows.h>

namespace kvx::platform {
namespace {

using namespace std::chrono;

// Builds an instant from UTC calendar fields, whatever the machine's zone; the sum is cut to the
// resolution of TimePoint.
TimePoint at(int y, unsigned m, unsigned d, int hh, int mm, int ss, long long ns = 0) {
    return TimePoint(duration_cast<TimePoint::duration>(
        sys_days{year{y} / month{m} / day{d}}.time_since_epoch() + hours{hh} + minutes{mm} + seconds{ss} +
        nanoseconds{ns}));
}

// The two offsets the zone can have, in seconds east of UTC: standard and daylight time.
std::pair<int, int> zoneOffsets() {
    // Windows defines the bias as the minutes to add to local time to reach UTC, hence the
    // negation. A Bias of -60 with a DaylightBias of -60 gives 3600 and 7200.
    TIME_ZONE_INFORMATION tz{};
    GetTimeZoneInformation(&tz);
    return {-static_cast<int>(tz.Bias + tz.StandardBias) * 60, -static_cast<int>(tz.Bias + tz.DaylightBias) * 60};
}

// Rebuilds the calendar fields from the offset that toLocal itself reports, so no particular zone
// is needed. The cases include a year's end, a leap day and both sides of the 2024 European clock
// changes.
TEST(Win32Clock, FieldsAreTheInstantShiftedByTheZonesOffset) {
    const TimePoint cases[] = {
        at(2024, 1, 15, 12, 0, 0, 123456789), at(2024, 7, 15, 12, 0, 0), at(2023, 12, 31, 23, 59, 59),
        at(2024, 2, 29, 0, 30, 0),            at(2024, 3, 31, 0, 59, 59), at(2024, 3, 31, 1, 0, 0),
        at(2024, 10, 27, 0, 59, 59),          at(2024, 10, 27, 1, 0, 0),  at(2000, 6, 1, 6, 0, 0),
    };
    for (TimePoint t : cases) {
        LocalTime lt = toLocal(t);
        const auto [standard, daylight] = zoneOffsets();
        // Either offset passes here; which one belongs to which date is checked in the next test.
        EXPECT_TRUE(lt.offsetSeconds == standard || lt.offsetSeconds == daylight) << lt.offsetSeconds;
        const auto shifted = floor<seconds>(t) + seconds(lt.offsetSeconds);
        const auto day = floor<days>(shifted);
        const year_month_day ymd{day};
        const hh_mm_ss hms{shifted - day};
        EXPECT_EQ(lt.year, static_cast<int>(ymd.year()));
        EXPECT_EQ(lt.month, static_cast<int>(static_cast<unsigned>(ymd.month())));
        EXPECT_EQ(lt.day, static_cast<int>(static_cast<unsigned>(ymd.day())));
        EXPECT_EQ(lt.hour, hms.hours().count());
        EXPECT_EQ(lt.minute, hms.minutes().count());
        EXPECT_EQ(lt.second, hms.seconds().count());
        EXPECT_EQ(lt.yearDay, (day - sys_days{ymd.year() / January / 1}).count());
        // Compared with the fraction of t itself, so digits cut off in at() do not matter.
        EXPECT_EQ(lt.nanos, duration_cast<nanoseconds>(t - floor<seconds>(t)).count());
    }
}

TEST(Win32Clock, CentralEuropeanSummerTimeIsTakenFromTheDate) {
    DYNAMIC_TIME_ZONE_INFORMATION zone;
    GetDynamicTimeZoneInformation(&zone);
    const std::wstring_view name = zone.TimeZoneKeyName;
    // The fixed offsets below hold only in these zones, so the test is skipped elsewhere.
    if (name != L"Central Europe Standard Time" && name != L"Central European Standard Time" &&
        name != L"W. Europe Standard Time")
        GTEST_SKIP() << "the machine's zone is not a Central European one";
    EXPECT_EQ(toLocal(at(2024, 1, 15, 12, 0, 0)).offsetSeconds, 3600);
    EXPECT_EQ(toLocal(at(2024, 7, 15, 12, 0, 0)).offsetSeconds, 7200);
    // The switch in spring, one second either side of 01:00 UTC.
    EXPECT_EQ(toLocal(at(2024, 3, 31, 0, 59, 59)).hour, 1);
    // At 00:59:59 UTC the local time is 01:59:59; one second later the offset grows to two hours
    // and the clock reads 03:00:00.
    EXPECT_EQ(toLocal(at(2024, 3, 31, 1, 0, 0)).hour, 3);
}

TEST(Win32Clock, TimesBeforeTheEpochKeepAPositiveFraction) {
    LocalTime lt = toLocal(TimePoint(duration_cast<TimePoint::duration>(nanoseconds(-1))));
    // The instant lies in the second that begins at -1, and the fraction counts forward from
    // there.
    EXPECT_EQ(lt.nanos, 999999999);
}

}  // namespace
}  // namespace kvx::platform
