// One UDP datagram as the tools take it in, whether a socket of theirs received it or a capture
// held it, and how it is shown and handed to the frame assembler. No capture library: every
// system has these.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "net/socket_types.h"

namespace capture {

// The largest UDP payload an IPv4 packet can carry.
constexpr std::size_t kMaxUdpPayload = 65507;

// Arrival times are wall-clock times, as the kernel stamps datagrams and capture files keep them.
using Time = net::ArrivalClock::time_point;
// The same arrivals on a clock that never steps, for rules about time.
using Timeline = net::MonotonicClock::time_point;

// One UDP datagram and where it went; the bytes belong to whoever decoded it and stay valid
// until its next decode or read.
struct Datagram {
  Time time;          // arrival, for records and reports
  Timeline timeline;  // arrival, for the frame assembler: see as_received
  net::Endpoint from;
  net::Endpoint to;
  std::size_t length = 0;  // the UDP payload's full length on the wire
  const std::uint8_t* data = nullptr;
  std::size_t kept =
      0;  // bytes of the payload at `data`: fewer than length when the capture cut it
  // The receiving socket's count of datagrams the kernel dropped (see net::Received); 0 where
  // the datagram was not received by a socket of ours.
  std::uint32_t drops = 0;
  // Which of the receiver's sockets on the port took it, where several share the port (see
  // open_sockets): `drops` is that socket's count. 0 otherwise.
  std::uint16_t socket = 0;
};

// `datagram` as the socket layer reports a received one, for the frame assembler: its timeline
// is the monotonic arrival where it was received live, and a capture file's times held to a
// timeline that no step of the capturing host's clock moves where it came from a file
// (CaptureTimeline).
inline net::Received as_received(const Datagram& datagram) {
  return net::Received{datagram.length, datagram.kept < datagram.length,
                       datagram.from,   datagram.time,
                       datagram.drops,  datagram.timeline};
}

// The bytes the frame assembler may read of `datagram`: its own where the capture kept them all,
// else its kept bytes padded with zeros in `scratch`.
const std::uint8_t* bytes_to_assemble(const Datagram& datagram, std::vector<std::uint8_t>& scratch);

// "10.0.0.7:5000"; "10.0.0.7" without the port.
std::string to_text(net::Endpoint endpoint);
std::string address_text(std::uint32_t address);

}  // namespace capture
