// Paces a stream at a fixed frame rate against absolute deadlines: frame k is due at
// start + k / fps, so time spent sending or oversleeping never accumulates into drift.
#pragma once

#include <chrono>
#include <cstdint>

namespace sender {

class Pacer {
 public:
  using Clock = std::chrono::steady_clock;

  Pacer(double fps, Clock::time_point start);

  // When the next frame is due, given the time now. A stream that has fallen behind catches up
  // by sending at once, as long as it is late by at most a quarter second or one period (a
  // busy machine); later than that (a slow camera, a stopped process) it starts a new schedule
  // at `now` instead of sending all the missed frames in a burst.
  Clock::time_point next(Clock::time_point now);

 private:
  std::chrono::duration<double> period_;
  std::chrono::duration<double> tolerance_;
  Clock::time_point start_;
  std::uint64_t index_ = 0;
};

}  // namespace sender
