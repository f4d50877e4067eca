// Local calendar time. The agent names dated directories, log stamps and
// reason-file times in local time, so every conversion goes through here.
#pragma once

#include "common/localtime.h"

namespace kvx::platform {

using kvx::LocalTime;
using kvx::TimePoint;

/// Breaks a point in time down into local time, with the zone offset in force then.
LocalTime toLocal(TimePoint t);

}  // namespace kvx::platform
