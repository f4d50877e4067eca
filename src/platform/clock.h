// Local calendar time. The agent names dated directories, log stamps and
// reason-file times in local time, so every conversion goes through here.
#pragma once

#include <cstdint>

#include "common/localtime.h"

namespace kvx::platform {

using kvx::LocalTime;
using kvx::TimePoint;

/// Breaks a point in time down into local time, with the zone offset in force then.
LocalTime toLocal(TimePoint t);

/// Milliseconds since the machine booted, counted on through sleep and never moved by a
/// change of the wall clock (CLOCK_BOOTTIME; GetTickCount64 on Windows). What proves how
/// much time has really passed, also across a restart of the agent: after a reboot it is
/// lower than before, and a lower reading shows that the machine rebooted in between.
std::int64_t bootTicksMs();

}  // namespace kvx::platform
