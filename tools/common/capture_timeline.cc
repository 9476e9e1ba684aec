#include "common/capture_timeline.h"

#include <algorithm>

namespace capture {

net::MonotonicClock::time_point CaptureTimeline::place(
    net::ArrivalClock::time_point time) noexcept {
  if (!started_) {
    started_ = true;
    latest_ = time;
    return now_;
  }
  if (time < latest_) {
    // Set back: the file's times go on from here. Out of order: the latest time stays.
    if (time < latest_ - kReorderSpan) latest_ = time;
    return now_;
  }
  // Compared before subtracting, so that two times however far apart do not overflow.
  const net::MonotonicClock::duration silence =
      time - latest_ > kLongestSilence
          ? kLongestSilence
          : std::chrono::duration_cast<net::MonotonicClock::duration>(time - latest_);
  latest_ = time;
  // Three seconds at most per packet: the timeline would need billions of them to end.
  if (now_ < net::MonotonicClock::time_point::max() - silence) now_ += silence;
  return now_;
}

}  // namespace capture
