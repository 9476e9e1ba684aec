// The two clocks' readings of one moment: a frame's arrival on the monotonic clock as an event's
// time in UTC, and an event's time back on the monotonic clock of the frames kept before it.
#pragma once

#include <chrono>

#include "hub/base/clock.h"

namespace hub {

// A time on the monotonic clock as the wall clock says it, both read now from `clock`; and back.
std::chrono::system_clock::time_point wall_time_of(std::chrono::steady_clock::time_point at,
                                                   const Clock& clock = real_clock());
std::chrono::steady_clock::time_point steady_time_of(std::chrono::system_clock::time_point at,
                                                     const Clock& clock = real_clock());

}  // namespace hub
