// The times of a capture file as a timeline that rules about time can run on. A capture keeps
// the wall-clock time of each packet, and the wall clock of the capturing host may have been
// stepped while it captured; the file holds no other clock.
#pragma once

#include <chrono>

#include "net/socket_types.h"

namespace capture {

class CaptureTimeline {
 public:
  // A silence of the capture longer than this counts as this long. To the switch-over between
  // senders every silence past its 2 s looks the same, and a clock stepped forward, which
  // nothing in a capture tells from a silence, costs a replay these seconds rather than the
  // size of the step.
  static constexpr std::chrono::seconds kLongestSilence{3};
  // A packet up to this much earlier than the latest is one the capture took out of order; one
  // still earlier means the clock was set back.
  static constexpr std::chrono::seconds kReorderSpan{1};

  // The next packet's place on the timeline, given its time in the file. The timeline starts at
  // the epoch of MonotonicClock and never goes back: a packet out of order, or after the clock
  // was set back, comes at the same moment as the packet before it, and the timeline goes on
  // from there as the file's times go on.
  net::MonotonicClock::time_point place(net::ArrivalClock::time_point time) noexcept;

 private:
  bool started_ = false;
  net::ArrivalClock::time_point latest_{};  // the file time the timeline last moved with
  net::MonotonicClock::time_point now_{};
};

}  // namespace capture
