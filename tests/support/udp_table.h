// What the kernel tells of a UDP socket in /proc/net/udp, for tests that watch a receiver from
// outside.
#pragma once

#include <cstdint>

namespace testing_support {

struct UdpSocketState {
  std::uint64_t queued = 0;  // bytes waiting in its receive queue (the kernel's accounting)
  std::uint64_t drops = 0;   // datagrams dropped because that queue was full
};

// The first IPv4 UDP socket bound to `port`; all zero when there is none.
UdpSocketState udp_socket_state(std::uint16_t port);

}  // namespace testing_support
