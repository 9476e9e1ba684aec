// The time as the hub's parts are given it: the monotonic clock that frames and waits run on, and
// the wall clock of names, events and ages in UTC. The hub runs on the system's; a test sets
// both, so that a rule of time (a segment cut at midnight, a camera silent at its limit) is shown
// at the moment it names instead of waited for.
#pragma once

#include <chrono>
#include <functional>

namespace hub {

struct Clock {
  std::function<std::chrono::steady_clock::time_point()> steady;
  std::function<std::chrono::system_clock::time_point()> wall;
};

// The system's clocks; lives as long as the process.
const Clock& real_clock();

}  // namespace hub
