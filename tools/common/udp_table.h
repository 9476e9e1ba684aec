// The IPv4 UDP sockets of this network namespace as the Linux kernel lists them in /proc/net/udp:
// what waits in each one's receive queue and how many datagrams it dropped, for programs and
// tests that watch a receiver from outside.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace tool {

struct UdpSocketRow {
  std::uint16_t port = 0;    // the local port
  std::uint64_t queued = 0;  // bytes waiting in its receive queue (the kernel's accounting,
                             // overhead included)
  std::uint64_t drops = 0;   // datagrams dropped because that queue was full
  std::uint64_t inode = 0;   // names the socket while it is open
};

// Every IPv4 UDP socket bound to `port`, on any local address; nothing when /proc/net/udp cannot
// be read (not Linux, no /proc).
std::optional<std::vector<UdpSocketRow>> udp_sockets_on(std::uint16_t port);

}  // namespace tool
