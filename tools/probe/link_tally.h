// Counts of what the probe saw on the port over a span of time (one second, or the whole run),
// each datagram classified by the frame assembler's verdict on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>

#include "common/udp_packet.h"
#include "wire/frame_assembler.h"

namespace probe {

struct LinkTally {
  std::uint64_t datagrams = 0;
  std::uint64_t complete = 0;   // frames whole
  std::uint64_t broken = 0;     // frames discarded: a datagram too long where the last slice goes
  std::uint64_t empty = 0;      // 0-byte datagrams
  std::uint64_t oversize = 0;   // datagrams over FULL_SLICE_READ_LIMIT
  std::uint64_t long_last = 0;  // 402 to 1001 bytes at the last-slice position
  std::uint64_t strangers = 0;  // datagrams dropped as another sender's
  std::optional<net::Endpoint> sender;  // the followed sender, as of the latest datagram
  std::map<std::uint64_t, std::uint64_t> stranger_counts;  // by key(), datagrams dropped
  std::chrono::nanoseconds longest_gap{0};                 // between datagrams for the port
  std::optional<std::uint64_t> kernel_drops;    // of the sockets bound to the port (Linux, live)
  std::optional<std::uint64_t> capture_missed;  // packets a live capture lost (whole runs only)
  // Records of UDP over IPv4 too damaged to decode (captures and files, whole runs only).
  std::optional<std::uint64_t> damaged_records;

  // Counts one datagram from `from`, given the assembler's state after it was pushed.
  void count(const wire::FrameAssembler& assembler, net::Endpoint from);
  void gap(std::chrono::nanoseconds between);
  std::uint64_t bad_size() const { return empty + oversize + long_last; }

  static std::uint64_t key(net::Endpoint e) { return std::uint64_t{e.address} << 16 | e.port; }
  static net::Endpoint endpoint(std::uint64_t key) {
    return {static_cast<std::uint32_t>(key >> 16), static_cast<std::uint16_t>(key & 0xffff)};
  }
};

}  // namespace probe
