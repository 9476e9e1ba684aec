// UDP datagrams in IPv4 packets, as capture files and live captures hold them: decoding one from
// a link-layer frame, and encoding one as a raw IPv4 packet for a capture file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/datagram.h"

namespace capture {

// Bytes of the IPv4 and UDP headers that encode_raw_ipv4 puts before the payload.
constexpr std::size_t kRawHeaderBytes = 28;
enum class Decoded {
  kDatagram,  // `out` holds the datagram
  kOther,     // no UDP over IPv4, or a later IP fragment, which has no UDP header
  kDamaged,   // UDP over IPv4 whose lengths contradict each other or what the record holds
};

// Decodes a link-layer frame of libpcap's link type `link_type` (a DLT_ value: Ethernet with or
// without VLAN tags, Linux cooked v1 and v2, BSD loopback, raw IPv4), of which `captured` bytes
// are at `frame` and `original` were on the wire (more when the capture cut it short). `out`'s
// times are left as they were. A datagram in IP fragments is decoded from its first fragment,
// with its full length from the UDP header.
//
// Every length is held to every other, as the receiving system holds them: an IPv4 header of
// at least 20 bytes within the packet's total length, that total within what was on the wire,
// the captured bytes holding both headers, and a UDP length of at least its 8-byte header,
// within the IP packet (unless more fragments follow) and carrying at most kMaxUdpPayload. A
// UDP length short of the IP packet ends the datagram there, as the system ends it. So a
// decoded datagram has kept <= length <= kMaxUdpPayload, and its kept bytes lie in the frame.
Decoded decode_udp(int link_type, const std::uint8_t* frame, std::size_t captured,
                   std::size_t original, Datagram& out);

// Link types decode_udp understands.
bool known_link_type(int link_type);

// `datagram` as a raw IPv4 packet (link type DLT_RAW) into `packet`: headers, then its kept
// bytes. The headers state the full length, as for a packet that a capture cut short. The UDP
// checksum is left out (0), which IPv4 allows.
void encode_raw_ipv4(const Datagram& datagram, std::vector<std::uint8_t>& packet);

}  // namespace capture
