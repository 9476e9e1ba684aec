// Where each received datagram lies on the monotonic clock. The kernel stamps arrivals with the
// wall clock, which a user or NTP may step either way at any moment; rules that time silences
// (the switch-over between senders) must not move with it. Pure logic: readings of the two
// clocks come in, so that steps can be played through without a socket.
#pragma once

#include "net/socket_types.h"

namespace net {

// Both clocks, read one right after the other.
struct ClockReading {
  ArrivalClock::time_point wall{};
  MonotonicClock::time_point monotonic{};

  static ClockReading now() noexcept;
};

// One socket's arrivals on the monotonic clock. A stamp is placed by the offset between the two
// clocks at the moment its receive returned, then held between two bounds that no step of the
// wall clock can move:
//  - not after that moment: a datagram was queued before it was read (a clock set back between
//    arrival and read would otherwise put it in the future, by the size of the step);
//  - not before the datagram queued ahead of it, nor before the latest receive that emptied the
//    queue (a clock set forward between arrival and read would otherwise put it in the past).
// So a step counts as no time at all when the reader keeps up with the queue. A step while a
// backlog waits still shifts the backlog's datagrams stamped before it by the step, but never
// past the time they were read nor before the backlog began.
class ArrivalTimeline {
 public:
  // The arrival of a datagram that the kernel stamped `stamp`, read at `read`.
  MonotonicClock::time_point place(ArrivalClock::time_point stamp,
                                   const ClockReading& read) noexcept;
  // The arrival of a datagram without a stamp: the time of its read.
  MonotonicClock::time_point place(const ClockReading& read) noexcept;
  // The receive at `read` found the queue empty after the datagrams it took: every datagram
  // read later arrived after it.
  void emptied(const ClockReading& read) noexcept;

 private:
  // Raises the floor to `time` where it is lower; returns the floor.
  MonotonicClock::time_point after_floor(MonotonicClock::time_point time) noexcept;

  bool has_floor_ = false;
  MonotonicClock::time_point floor_{};  // no datagram read later arrived before it
};

}  // namespace net
