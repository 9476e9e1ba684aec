/*
 * Switches on the kernel's per-datagram reports once per socket, then decodes them after each
 * receive. The message header links the steps: attach() lends it the control buffer, the receive
 * call fills that, and read_arrival_reports() walks the result.
 */
#include "net/arrival_reports.h"

#include <cerrno>
#include <cstring>

namespace net {

SysError request_arrival_reports(int handle) noexcept {
  const int on = 1;
#ifdef SO_TIMESTAMPNS
  if (::setsockopt(handle, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0)
    return SysError{"setsockopt", errno};
#endif
#ifdef SO_RXQ_OVFL
  if (::setsockopt(handle, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) != 0)
    return SysError{"setsockopt", errno};
#endif
  (void)handle;
  (void)on;
  return {};
}

void attach(msghdr& message, ArrivalControl& control) noexcept {
  message.msg_control = control.bytes;
  message.msg_controllen = sizeof control.bytes;
}

void read_arrival_reports(msghdr& message, const ClockReading& read, ArrivalTimeline& timeline,
                          Received& out) noexcept {
  bool stamped = false;
  // Defaults come first because either report may be absent; the loop overwrites what it finds.
  out.arrival = read.wall;
  out.drops = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
#ifdef SO_TIMESTAMPNS
    if (c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec stamp;
      // Copied out because CMSG_DATA need not be aligned for a timespec.
      std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
      out.arrival = ArrivalClock::time_point(std::chrono::duration_cast<ArrivalClock::duration>(
          std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec)));
      stamped = true;
    }
#endif
#ifdef SO_RXQ_OVFL
    // The kernel reports a running total for the socket, not the drops since the previous
    // datagram.
    if (c->cmsg_type == SO_RXQ_OVFL) std::memcpy(&out.drops, CMSG_DATA(c), sizeof out.drops);
#endif
  }
  // A stamp 30 ms before read.wall lands 30 ms before read.monotonic, unless the timeline's floor
  // is later.
  out.monotonic_arrival = stamped ? timeline.place(out.arrival, read) : timeline.place(read);
}

}  // namespace net
