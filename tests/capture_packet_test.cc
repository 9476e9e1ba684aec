// UDP datagrams in the link-layer frames that captures hold, and capture files written and read
// back: every framing the probe and the replay meet, fragments, and the times.
#include <gtest/gtest.h>
#include <pcap/dlt.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/capture_file.h"
#include "common/udp_packet.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

const net::Endpoint kFrom{0x0a000007, 40000}, kTo{0x0a000001, 2015};

// A raw IPv4 packet holding a UDP datagram of `payload`, as a capture file stores it.
Bytes ipv4_packet(const Bytes& payload) {
  capture::Datagram d;
  d.from = kFrom;
  d.to = kTo;
  d.length = d.kept = payload.size();
  d.data = payload.data();
  Bytes packet;
  capture::encode_raw_ipv4(d, packet);
  return packet;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Framing {
  std::string name;
  int link_type;
  Bytes header;  // before the IPv4 packet
};

void PrintTo(const Framing& f, std::ostream* out) { *out << f.name; }

const Bytes kMacs(12, 0x02);

class LinkTypes : public ::testing::TestWithParam<Framing> {};

TEST_P(LinkTypes, YieldTheDatagramWithItsEndpoints) {
  const Framing& f = GetParam();
  const Bytes payload{0x00, 0x11, 0x22, 0x33, 0x44};
  const Bytes frame = f.header + ipv4_packet(payload);
  capture::Datagram d;
  ASSERT_TRUE(capture::decode_udp(f.link_type, frame.data(), frame.size(), d));
  EXPECT_EQ(d.from, kFrom);
  EXPECT_EQ(d.to, kTo);
  EXPECT_EQ(d.length, payload.size());
  ASSERT_EQ(d.kept, payload.size());
  EXPECT_TRUE(Bytes(d.data, d.data + d.kept) == payload);
  // Cut anywhere inside the headers, the frame holds no datagram.
  const std::size_t headers = f.header.size() + capture::kRawHeaderBytes;
  for (std::size_t cut = 0; cut < headers; ++cut)
    EXPECT_FALSE(capture::decode_udp(f.link_type, frame.data(), cut, d)) << cut;
}

INSTANTIATE_TEST_SUITE_P(
    Framings, LinkTypes,
    ::testing::Values(Framing{"Raw", DLT_RAW, {}}, Framing{"Ipv4", DLT_IPV4, {}},
                      Framing{"Ethernet", DLT_EN10MB, kMacs + Bytes{0x08, 0x00}},
                      Framing{"EthernetVlan", DLT_EN10MB,
                              kMacs + Bytes{0x81, 0x00, 0x00, 0x05, 0x08, 0x00}},
                      Framing{"EthernetQinQ", DLT_EN10MB,
                              kMacs + Bytes{0x88, 0xa8, 0, 1, 0x81, 0x00, 0, 2, 0x08, 0x00}},
                      Framing{"LinuxCooked", DLT_LINUX_SLL, Bytes(14, 0) + Bytes{0x08, 0x00}},
                      Framing{"LinuxCooked2", DLT_LINUX_SLL2, Bytes{0x08, 0x00} + Bytes(18, 0)},
                      Framing{"BsdLoopbackLittleEndian", DLT_NULL, Bytes{2, 0, 0, 0}},
                      Framing{"BsdLoopbackNetworkOrder", DLT_LOOP, Bytes{0, 0, 0, 2}}),
    [](const auto& p) { return p.param.name; });

TEST(UdpPacket, OtherTrafficIsNoDatagram) {
  Bytes packet = ipv4_packet(Bytes(10, 1));
  capture::Datagram d;
  Bytes arp = kMacs + Bytes{0x08, 0x06} + packet;
  EXPECT_FALSE(capture::decode_udp(DLT_EN10MB, arp.data(), arp.size(), d));
  Bytes tcp = packet;
  tcp[9] = 6;
  EXPECT_FALSE(capture::decode_udp(DLT_RAW, tcp.data(), tcp.size(), d));
  Bytes ipv6 = packet;
  ipv6[0] = 0x60;
  EXPECT_FALSE(capture::decode_udp(DLT_RAW, ipv6.data(), ipv6.size(), d));
  EXPECT_FALSE(capture::known_link_type(DLT_IEEE802_11));
}

TEST(UdpPacket, FragmentedDatagramCountsByItsFirstFragmentWithItsFullLength) {
  // A 2000-byte datagram on Ethernet: the first fragment carries the UDP header and 1472 bytes.
  Bytes payload(2000, 0x5A);
  Bytes packet = ipv4_packet(payload);
  packet.resize(capture::kRawHeaderBytes + 1472);
  packet[6] = 0x20;  // more fragments, offset 0
  capture::Datagram d;
  ASSERT_TRUE(capture::decode_udp(DLT_RAW, packet.data(), packet.size(), d));
  EXPECT_EQ(d.length, 2000u);
  EXPECT_EQ(d.kept, 1472u);
  // A later fragment has no UDP header: it is no datagram of its own.
  packet[6] = 0x00;
  packet[7] = 185;  // offset 1480 bytes
  EXPECT_FALSE(capture::decode_udp(DLT_RAW, packet.data(), packet.size(), d));
}

TEST(CaptureFile, WritesWhatItReadsBackWithTimesToTheNanosecondAndCutDatagrams) {
  char path[] = "/tmp/capture-XXXXXX.pcap";
  const int fd = mkstemps(path, 5);
  ASSERT_GE(fd, 0);
  close(fd);
  const Bytes whole(1001, 0x21), cut_short(500, 0x22);
  const capture::Time start = capture::Time{} + std::chrono::nanoseconds(1700000000123456789);
  {
    capture::CaptureWriter writer(path);
    capture::Datagram d;
    d.from = kFrom;
    d.to = kTo;
    d.time = start;
    d.length = d.kept = whole.size();
    d.data = whole.data();
    writer.write(d);
    // A datagram of 65507 bytes of which only 500 were kept.
    d.time = start + std::chrono::nanoseconds(1);
    d.length = 65507;
    d.kept = cut_short.size();
    d.data = cut_short.data();
    writer.write(d);
    d.length = d.kept = 0;
    writer.write(d);
    writer.close();
  }
  capture::CaptureReader reader(path);
  capture::Datagram d;
  ASSERT_EQ(reader.next(d), capture::CaptureReader::Next::kDatagram);
  EXPECT_EQ(d.time, start);
  EXPECT_EQ(d.from, kFrom);
  EXPECT_EQ(d.to, kTo);
  EXPECT_TRUE(Bytes(d.data, d.data + d.kept) == whole);
  ASSERT_EQ(reader.next(d), capture::CaptureReader::Next::kDatagram);
  EXPECT_EQ(d.time - start, std::chrono::nanoseconds(1));
  EXPECT_EQ(d.length, 65507u);
  EXPECT_TRUE(Bytes(d.data, d.data + d.kept) == cut_short);
  ASSERT_EQ(reader.next(d), capture::CaptureReader::Next::kDatagram);
  EXPECT_EQ(d.length, 0u);
  EXPECT_EQ(reader.next(d), capture::CaptureReader::Next::kEnd);
  EXPECT_EQ(reader.cut(), "");
  unlink(path);
}

}  // namespace
