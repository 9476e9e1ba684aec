/*
 * Computes each deadline from a start time and a frame index, and resets both when the caller is
 * too late.
 */
#include "pacer.h"

#include <algorithm>

namespace sender {

Pacer::Pacer(double fps, Clock::time_point start)
    : period_(1.0 / fps), tolerance_(std::max(period_.count(), 0.25)), start_(start) {}

Pacer::Clock::time_point Pacer::next(Clock::time_point now) {
  auto due = start_ + std::chrono::round<Clock::duration>(period_ * static_cast<double>(index_));
  // At 30 fps the tolerance is 0.25 s, at 2 fps the 0.5 s period.
  if (now - due > tolerance_) {
    start_ = now;
    index_ = 0;
    due = now;
  }
  ++index_;
  return due;
}

}  // namespace sender
