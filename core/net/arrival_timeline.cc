#include "net/arrival_timeline.h"

#include <algorithm>

namespace net {

ClockReading ClockReading::now() noexcept {
  ClockReading reading;
  reading.wall = ArrivalClock::now();
  reading.monotonic = MonotonicClock::now();
  return reading;
}

MonotonicClock::time_point ArrivalTimeline::place(ArrivalClock::time_point stamp,
                                                  const ClockReading& read) noexcept {
  // The earliest the datagram can have come; before anything was read, the clock's own start.
  const MonotonicClock::time_point earliest =
      has_floor_ ? std::min(floor_, read.monotonic) : MonotonicClock::time_point{};
  const MonotonicClock::duration most = std::max(read.monotonic - earliest, {});
  // How long before the read the stamp says the datagram came, at most `most`; a stamp after
  // the read (the clock was set back in between) says 0. Compared before subtracting, so that
  // no stamp, however far off, overflows the difference.
  MonotonicClock::duration before{};
  if (stamp < read.wall) {
    const ArrivalClock::duration limit = std::chrono::duration_cast<ArrivalClock::duration>(most);
    before = stamp < read.wall - limit
                 ? most
                 : std::chrono::duration_cast<MonotonicClock::duration>(read.wall - stamp);
  }
  return after_floor(read.monotonic - before);
}

MonotonicClock::time_point ArrivalTimeline::place(const ClockReading& read) noexcept {
  return after_floor(read.monotonic);
}

void ArrivalTimeline::emptied(const ClockReading& read) noexcept { after_floor(read.monotonic); }

MonotonicClock::time_point ArrivalTimeline::after_floor(MonotonicClock::time_point time) noexcept {
  floor_ = has_floor_ ? std::max(floor_, time) : time;
  has_floor_ = true;
  return floor_;
}

}  // namespace net
