#include "common/udp_packet.h"

#include <pcap/dlt.h>

#include <algorithm>

#include "wire/wire_format.h"

namespace capture {
namespace {

constexpr std::uint16_t kEtherIpv4 = 0x0800;
constexpr std::uint16_t kEtherVlan = 0x8100;
constexpr std::uint16_t kEtherQinQ = 0x88a8;
constexpr std::uint8_t kProtocolUdp = 17;
constexpr std::size_t kIpv4HeaderBytes = 20;
constexpr std::size_t kUdpHeaderBytes = 8;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v & 0xffff);
}

// Where the IPv4 packet starts in a frame of `link_type`; false when the frame carries no IPv4.
bool ipv4_offset(int link_type, const std::uint8_t* frame, std::size_t captured,
                 std::size_t& offset) {
  switch (link_type) {
    case DLT_EN10MB: {
      offset = 12;
      for (int tags = 0; tags <= 2; ++tags) {
        if (captured < offset + 2) return false;
        const std::uint16_t type = be16(frame + offset);
        if (type == kEtherIpv4) {
          offset += 2;
          return true;
        }
        if (type != kEtherVlan && type != kEtherQinQ) return false;
        offset += 4;
      }
      return false;
    }
    case DLT_LINUX_SLL:
      offset = 16;
      return captured >= offset && be16(frame + 14) == kEtherIpv4;
    case DLT_LINUX_SLL2:
      offset = 20;
      return captured >= offset && be16(frame) == kEtherIpv4;
    case DLT_NULL:
    case DLT_LOOP: {
      // The address family in the sender's byte order (DLT_NULL) or in network order (DLT_LOOP);
      // AF_INET is 2 on every system.
      offset = 4;
      if (captured < offset) return false;
      const std::uint32_t family = be32(frame);
      return family == 2 || family == 0x02000000;
    }
    case DLT_RAW:
      // Raw IP of either version: the packet's own first nibble says which.
      offset = 0;
      return captured >= 1 && frame[0] >> 4 == 4;
    case DLT_IPV4:
      offset = 0;
      return true;
    default:
      return false;
  }
}

std::uint16_t header_checksum(const std::uint8_t* header, std::size_t bytes) {
  std::uint32_t sum = 0;
  // Words are read in pairs of bytes, so `bytes` must be even, and the header's own checksum field
  // must still be zero. Carries are then folded back in: 0x1fffe becomes 0xffff.
  for (std::size_t i = 0; i < bytes; i += 2) sum += be16(header + i);
  while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

}  // namespace

bool known_link_type(int link_type) {
  // Keep this list in step with the cases of ipv4_offset.
  switch (link_type) {
    case DLT_EN10MB:
    case DLT_LINUX_SLL:
    case DLT_LINUX_SLL2:
    case DLT_NULL:
    case DLT_LOOP:
    case DLT_RAW:
    case DLT_IPV4:
      return true;
    default:
      return false;
  }
}

Decoded decode_udp(int link_type, const std::uint8_t* frame, std::size_t captured,
                   std::size_t original, Datagram& out) {
  // A record cannot hold more than was on the wire; libpcap already refuses files that say so.
  original = std::max(original, captured);
  std::size_t ip = 0;
  if (!ipv4_offset(link_type, frame, captured, ip)) return Decoded::kOther;
  // The link layer says IPv4 from here on: a packet that cannot be one is damaged.
  if (captured < ip + kIpv4HeaderBytes) return Decoded::kDamaged;
  const std::uint8_t* h = frame + ip;
  const std::size_t header_bytes = std::size_t{h[0] & 0x0fu} * 4;
  const std::size_t total = be16(h + 2);
  if (h[0] >> 4 != 4 || header_bytes < kIpv4HeaderBytes || total < header_bytes ||
      total > original - ip)
    return Decoded::kDamaged;
  if (h[9] != kProtocolUdp) return Decoded::kOther;
  // Only the first fragment holds the UDP header.
  const std::uint16_t fragment = be16(h + 6);
  if ((fragment & 0x1fff) != 0) return Decoded::kOther;
  const bool more_fragments = (fragment & 0x2000) != 0;
  const std::size_t udp = ip + header_bytes;
  if (total < header_bytes + kUdpHeaderBytes || captured < udp + kUdpHeaderBytes)
    return Decoded::kDamaged;
  const std::size_t udp_length = be16(frame + udp + 4);
  // The IP packet holds the whole datagram, unless fragments follow with the rest of it.
  const std::size_t in_packet = total - header_bytes;
  if (udp_length < kUdpHeaderBytes || udp_length - kUdpHeaderBytes > kMaxUdpPayload ||
      (more_fragments ? udp_length <= in_packet : udp_length > in_packet))
    return Decoded::kDamaged;
  out.from = net::Endpoint{be32(h + 12), be16(frame + udp)};
  out.to = net::Endpoint{be32(h + 16), be16(frame + udp + 2)};
  out.length = udp_length - kUdpHeaderBytes;
  out.data = frame + udp + kUdpHeaderBytes;
  // What the capture holds of it: within the packet, which link layers may pad.
  const std::size_t held = std::min(captured, ip + total) - udp - kUdpHeaderBytes;
  out.kept = std::min(out.length, held);
  return Decoded::kDatagram;
}

void encode_raw_ipv4(const Datagram& datagram, std::vector<std::uint8_t>& packet) {
  // With this cap the IPv4 total length is at most 28 + 65507 = 65535, which just fits its 16
  // bits.
  const std::size_t length = std::min(datagram.length, kMaxUdpPayload);
  const std::size_t kept = std::min(datagram.kept, length);
  packet.assign(kRawHeaderBytes + kept, 0);
  std::uint8_t* h = packet.data();
  h[0] = 0x45;  // version 4, 20-byte header
  put16(h + 2, static_cast<std::uint32_t>(kRawHeaderBytes + length));
  h[8] = 64;  // time to live
  h[9] = kProtocolUdp;
  put32(h + 12, datagram.from.address);
  put32(h + 16, datagram.to.address);
  // Comes after the other IPv4 fields are set, while the checksum field still holds the zero from
  // assign.
  put16(h + 10, header_checksum(h, 20));
  std::uint8_t* u = h + 20;
  put16(u, datagram.from.port);
  put16(u + 2, datagram.to.port);
  put16(u + 4, static_cast<std::uint32_t>(kUdpHeaderBytes + length));
  std::copy(datagram.data, datagram.data + kept, u + kUdpHeaderBytes);
}

}  // namespace capture
