// UDP datagrams in IPv4 packets, as capture files and live captures hold them: decoding one from
// a link-layer frame, and encoding one as a raw IPv4 packet for a capture file.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "net/socket_types.h"

namespace capture {

// Arrival times are wall-clock times, as the kernel stamps datagrams and capture files keep them.
using Time = net::ArrivalClock::time_point;

// One UDP datagram and where it went; the bytes belong to whoever decoded it and stay valid
// until its next decode or read.
struct Datagram {
  Time time;  // arrival
  net::Endpoint from;
  net::Endpoint to;
  std::size_t length = 0;  // the UDP payload's full length on the wire
  const std::uint8_t* data = nullptr;
  std::size_t kept =
      0;  // bytes of the payload at `data`: fewer than length when the capture cut it
  // The receiving socket's count of datagrams the kernel dropped (see net::Received); 0 where
  // the datagram was not received by a socket of ours.
  std::uint32_t drops = 0;
};

// `datagram` as the socket layer reports a received one, for the frame assembler.
inline net::Received as_received(const Datagram& datagram) {
  return net::Received{datagram.length, datagram.kept < datagram.length, datagram.from,
                       datagram.time, datagram.drops};
}

// The bytes the frame assembler may read of `datagram`: its own where the capture kept them all,
// else its kept bytes padded with zeros in `scratch`.
const std::uint8_t* bytes_to_assemble(const Datagram& datagram, std::vector<std::uint8_t>& scratch);

// "10.0.0.7:5000"; "10.0.0.7" without the port.
std::string to_text(net::Endpoint endpoint);
std::string address_text(std::uint32_t address);

// Decodes a link-layer frame of libpcap's link type `link_type` (a DLT_ value: Ethernet with or
// without VLAN tags, Linux cooked v1 and v2, BSD loopback, raw IPv4). True when it holds the
// start of a UDP datagram over IPv4; `out`'s time is left as it was. A datagram in IP fragments
// is decoded from its first fragment, with its full length from the UDP header; later
// fragments, other protocols and malformed headers give false.
bool decode_udp(int link_type, const std::uint8_t* frame, std::size_t captured, Datagram& out);

// Link types decode_udp understands.
bool known_link_type(int link_type);

// Bytes of the IPv4 and UDP headers that encode_raw_ipv4 puts before the payload.
constexpr std::size_t kRawHeaderBytes = 28;
// The largest UDP payload an IPv4 packet can carry.
constexpr std::size_t kMaxUdpPayload = 65507;

// `datagram` as a raw IPv4 packet (link type DLT_RAW) into `packet`: headers, then its kept
// bytes. The headers state the full length, as for a packet that a capture cut short. The UDP
// checksum is left out (0), which IPv4 allows.
void encode_raw_ipv4(const Datagram& datagram, std::vector<std::uint8_t>& packet);

}  // namespace capture
