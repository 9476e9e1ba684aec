// What the kernel hands over with each received datagram besides its bytes: when it arrived, and
// how many datagrams the socket had dropped before it. POSIX only, for the socket layer's own
// sources.
#pragma once

#include <sys/socket.h>
#include <time.h>

#include <cstdint>

#include "net/arrival_timeline.h"
#include "net/socket_types.h"

namespace net {

// Asks the kernel to attach both to every datagram received on `handle`, where it can.
SysError request_arrival_reports(int handle) noexcept;

// Room for the control messages that carry them, for one datagram.
struct ArrivalControl {
  alignas(cmsghdr) unsigned char bytes[CMSG_SPACE(sizeof(timespec)) +
                                       CMSG_SPACE(sizeof(std::uint32_t))];
};

// Points `message` at `control`. Needed before every receive: the kernel shortens
// msg_controllen to what it wrote.
void attach(msghdr& message, ArrivalControl& control) noexcept;

// Fills out.arrival, out.monotonic_arrival (placed on `timeline`) and out.drops from the
// control messages of a received `message`, read at `read`. Without a stamp the arrival is the
// read; without a drop count (the kernel leaves it out while it is 0) the count is 0.
void read_arrival_reports(msghdr& message, const ClockReading& read, ArrivalTimeline& timeline,
                          Received& out) noexcept;

}  // namespace net
