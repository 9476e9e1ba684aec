/*
 * Carries a moment from one clock to the other, taking its distance from now to be the same on
 * both.
 */
#include "hub/base/wall_time.h"

namespace hub {

std::chrono::system_clock::time_point wall_time_of(std::chrono::steady_clock::time_point at,
                                                   const Clock& clock) {
  // Negative for a moment still to come, which then lands after the wall clock's now.
  const auto since = clock.steady() - at;
  return clock.wall() - std::chrono::duration_cast<std::chrono::system_clock::duration>(since);
}

std::chrono::steady_clock::time_point steady_time_of(std::chrono::system_clock::time_point at,
                                                     const Clock& clock) {
  const auto since = clock.wall() - at;
  return clock.steady() - std::chrono::duration_cast<std::chrono::steady_clock::duration>(since);
}

}  // namespace hub
