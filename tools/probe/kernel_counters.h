// What the Linux kernel tells about UDP in this network namespace, from /proc: the receive drops
// of the sockets bound to a port, the system's UDP counters, and the local IPv4 addresses.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace probe {

// The Udp line of /proc/net/snmp: datagrams the UDP layer took in, in this namespace.
struct UdpCounters {
  std::uint64_t in_datagrams = 0;  // delivered to a socket
  std::uint64_t no_ports = 0;      // for a port that no socket is bound to
  std::uint64_t in_errors = 0;     // dropped by UDP: full receive buffers, bad checksums
  // Everything that reached the UDP layer, whatever became of it.
  std::uint64_t reached() const { return in_datagrams + no_ports + in_errors; }
};
// Nothing when the file cannot be read (not Linux, no /proc).
std::optional<UdpCounters> read_udp_counters();

// The receive drops of every socket bound to a UDP port (any address), counted from the first
// look: a socket that was already there starts at what it had dropped then, one that appears
// later at 0. Sockets that close keep what they added.
class PortDrops {
 public:
  explicit PortDrops(std::uint16_t port) : port_(port) { (void)update(); }
  // Reads the kernel's table of UDP sockets again; nothing when it cannot be read.
  std::optional<std::uint64_t> update();
  // Bytes waiting in the receive buffers of those sockets at the last update (the kernel's
  // accounting, overhead included).
  std::uint64_t queued() const { return queued_; }

 private:
  struct Socket {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
  };
  std::uint16_t port_;
  bool looked_ = false;
  std::uint64_t queued_ = 0;
  std::map<std::uint64_t, Socket> sockets_;  // by inode
};

// "127.0.0.1 (lo)" for every IPv4 address of an interface that is up; of `interface` only, when
// it is not empty. Throws tool::SystemError when the system cannot list them.
std::vector<std::string> local_ipv4_addresses(const std::string& interface = "");

}  // namespace probe
