// The socket layer's value types: errors, addresses and what one receive delivered. No platform
// header, so that code which only passes these around (frame assembly, capture files) needs no
// socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace net {

struct SysError {
  const char* call = nullptr;  // null: no error
  int code = 0;

  explicit operator bool() const noexcept { return call != nullptr; }
};

// An IPv4 address and port, both in host byte order.
struct Endpoint {
  std::uint32_t address = 0;
  std::uint16_t port = 0;

  friend bool operator==(const Endpoint& a, const Endpoint& b) noexcept {
    return a.address == b.address && a.port == b.port;
  }
  friend bool operator!=(const Endpoint& a, const Endpoint& b) noexcept { return !(a == b); }
};

constexpr std::uint32_t kAnyAddress = 0;                // 0.0.0.0
constexpr std::uint32_t kLoopbackAddress = 0x7f000001;  // 127.0.0.1

// The clock of arrival stamps: the kernel stamps datagrams with the wall clock, which is what
// captures and recordings keep.
using ArrivalClock = std::chrono::system_clock;
// The clock that rules about time run on: it never steps (see ArrivalTimeline).
using MonotonicClock = std::chrono::steady_clock;

// What one receive delivered.
struct Received {
  std::size_t length = 0;  // the datagram's full length on the wire
  bool truncated = false;  // the datagram was longer than the buffer; only its start was kept
  Endpoint sender;
  // When the datagram arrived, on the wall clock: the kernel's stamp where the system gives one
  // (Linux), so that a datagram read late from the backlog still tells when it came; elsewhere
  // (Windows) when the receive returned. Linux starts stamping a moment after the first socket
  // on the system asks for it; a datagram that came before carries the time it was read. For
  // records only: the wall clock may step either way between any two datagrams.
  ArrivalClock::time_point arrival{};
  // How many datagrams the kernel had dropped for this socket, its buffer full, before this one
  // was queued: a running count that wraps at 2^32, so only its changes mean something. Stays 0
  // where the system does not tell (Windows).
  std::uint32_t drops = 0;
  // The same arrival on the monotonic clock (see ArrivalTimeline), for timing rules: never
  // before the arrival of the datagram queued ahead of it on the same socket, never after the
  // receive that took it.
  MonotonicClock::time_point monotonic_arrival{};
};

}  // namespace net
