// A clock for the hub's parts that a test sets: the wall clock at a chosen time of day, so that
// what a test records or judges never meets midnight or an hour's end unless the test says so.
#pragma once

#include <chrono>

#include "hub/base/clock.h"
#include "hub/base/iso_time.h"

namespace testing_support {

// A wall clock set to `time` (ISO 8601, UTC) when made and running on from there with the
// system's monotonic clock, which `start` read then: the waits of what it is given are real, its
// names and ends those of the time set.
struct SetClock {
  explicit SetClock(const char* time) : at(*hub::parse_iso_time(time)) {}
  SetClock(const SetClock&) = delete;
  SetClock& operator=(const SetClock&) = delete;
  const hub::WallClock::time_point at;
  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  const hub::Clock clock{[] { return std::chrono::steady_clock::now(); },
                         [this] {
                           return at + std::chrono::duration_cast<hub::WallClock::duration>(
                                           std::chrono::steady_clock::now() - start);
                         }};
};

}  // namespace testing_support
