// UDP datagrams in the link-layer frames that captures hold, and capture files written and read
// back: every framing the probe and the replay meet, fragments, and the times.
#include <gtest/gtest.h>
#include <pcap/dlt.h>
#include <unistd.h>

#include <algorithm>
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
  ASSERT_EQ(capture::decode_udp(f.link_type, frame.data(), frame.size(), frame.size(), d),
            capture::Decoded::kDatagram);
  EXPECT_EQ(d.from, kFrom);
  EXPECT_EQ(d.to, kTo);
  EXPECT_EQ(d.length, payload.size());
  ASSERT_EQ(d.kept, payload.size());
  EXPECT_TRUE(Bytes(d.data, d.data + d.kept) == payload);
  // Cut anywhere inside the headers, the frame holds no datagram.
  const std::size_t headers = f.header.size() + capture::kRawHeaderBytes;
  for (std::size_t cut = 0; cut < headers; ++cut)
    EXPECT_NE(capture::decode_udp(f.link_type, frame.data(), cut, frame.size(), d),
              capture::Decoded::kDatagram)
        << cut;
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
  EXPECT_EQ(capture::decode_udp(DLT_EN10MB, arp.data(), arp.size(), arp.size(), d),
            capture::Decoded::kOther);
  Bytes tcp = packet;
  tcp[9] = 6;
  EXPECT_EQ(capture::decode_udp(DLT_RAW, tcp.data(), tcp.size(), tcp.size(), d),
            capture::Decoded::kOther);
  // Raw IP carries either version.
  Bytes ipv6 = packet;
  ipv6[0] = 0x60;
  EXPECT_EQ(capture::decode_udp(DLT_RAW, ipv6.data(), ipv6.size(), ipv6.size(), d),
            capture::Decoded::kOther);
  EXPECT_FALSE(capture::known_link_type(DLT_IEEE802_11));
}

TEST(UdpPacket, FragmentedDatagramCountsByItsFirstFragmentWithItsFullLength) {
  // A 2000-byte datagram on Ethernet: the first fragment carries the UDP header and 1472 bytes.
  Bytes payload(2000, 0x5A);
  Bytes packet = ipv4_packet(payload);
  packet.resize(capture::kRawHeaderBytes + 1472);
  packet[2] = 1500 >> 8;  // the fragment's own total length
  packet[3] = 1500 & 0xff;
  packet[6] = 0x20;  // more fragments, offset 0
  capture::Datagram d;
  ASSERT_EQ(capture::decode_udp(DLT_RAW, packet.data(), packet.size(), packet.size(), d),
            capture::Decoded::kDatagram);
  EXPECT_EQ(d.length, 2000u);
  EXPECT_EQ(d.kept, 1472u);
  // A later fragment has no UDP header: it is no datagram of its own.
  packet[6] = 0x00;
  packet[7] = 185;  // offset 1480 bytes
  EXPECT_EQ(capture::decode_udp(DLT_RAW, packet.data(), packet.size(), packet.size(), d),
            capture::Decoded::kOther);
}

// Every length in the headers held against every other and against what the record holds: a
// record whose lengths contradict each other is damaged, never a datagram of some length.
struct LengthCase {
  std::string name;
  void (*change)(Bytes& packet);  // of a raw IPv4 packet holding a 100-byte payload
  std::size_t captured;           // of the packet's 128 bytes (more: padding after it)
  std::size_t original;           // on the wire
  capture::Decoded expected;
  std::size_t length, kept;  // of the datagram, when it is one
};

void PrintTo(const LengthCase& c, std::ostream* out) { *out << c.name; }

void put16(Bytes& packet, std::size_t at, std::size_t value) {
  packet[at] = static_cast<std::uint8_t>(value >> 8);
  packet[at + 1] = static_cast<std::uint8_t>(value);
}

class Lengths : public ::testing::TestWithParam<LengthCase> {};

TEST_P(Lengths, AreHeldToEachOther) {
  const LengthCase& c = GetParam();
  Bytes packet = ipv4_packet(Bytes(100, 0x5A));
  c.change(packet);
  packet.resize(std::max(packet.size(), c.captured), 0);
  capture::Datagram d;
  ASSERT_EQ(capture::decode_udp(DLT_RAW, packet.data(), c.captured, c.original, d), c.expected);
  if (c.expected != capture::Decoded::kDatagram) return;
  EXPECT_EQ(d.length, c.length);
  EXPECT_EQ(d.kept, c.kept);
}

INSTANTIATE_TEST_SUITE_P(
    Records, Lengths,
    ::testing::Values(
        LengthCase{"Whole", [](Bytes&) {}, 128, 128, capture::Decoded::kDatagram, 100, 100},
        LengthCase{"CutByTheCapture", [](Bytes&) {}, 60, 128, capture::Decoded::kDatagram, 100,
                   32},
        LengthCase{"PaddedByTheLinkLayer", [](Bytes&) {}, 140, 140, capture::Decoded::kDatagram,
                   100, 100},
        // As the receiving system does: the datagram ends where its UDP length says.
        LengthCase{"UdpLengthShortOfThePacket", [](Bytes& p) { put16(p, 24, 8 + 60); }, 128,
                   128, capture::Decoded::kDatagram, 60, 60},
        LengthCase{"UdpLengthPastThePacket", [](Bytes& p) { put16(p, 24, 8 + 101); }, 128, 128,
                   capture::Decoded::kDamaged, 0, 0},
        // The record that had a replay try a 65527-byte send.
        LengthCase{"UdpLengthLargest", [](Bytes& p) { put16(p, 24, 0xffff); }, 128, 128,
                   capture::Decoded::kDamaged, 0, 0},
        LengthCase{"UdpLengthBelowItsHeader", [](Bytes& p) { put16(p, 24, 7); }, 128, 128,
                   capture::Decoded::kDamaged, 0, 0},
        LengthCase{"TotalLengthPastTheWire", [](Bytes& p) { put16(p, 2, 129); }, 128, 128,
                   capture::Decoded::kDamaged, 0, 0},
        LengthCase{"TotalLengthPastTheWireOfACutRecord", [](Bytes& p) { put16(p, 2, 129); }, 60,
                   128, capture::Decoded::kDamaged, 0, 0},
        LengthCase{"TotalLengthBelowTheHeaders", [](Bytes& p) { put16(p, 2, 27); }, 128, 128,
                   capture::Decoded::kDamaged, 0, 0},
        LengthCase{"TotalLengthBelowTheIpHeader", [](Bytes& p) { put16(p, 2, 19); }, 128, 128,
                   capture::Decoded::kDamaged, 0, 0},
        LengthCase{"IpHeaderBelowTwentyBytes", [](Bytes& p) { p[0] = 0x44; }, 128, 128,
                   capture::Decoded::kDamaged, 0, 0},
        LengthCase{"IpHeaderPastTheTotalLength", [](Bytes& p) { p[0] = 0x4f; put16(p, 2, 40); },
                   128, 128, capture::Decoded::kDamaged, 0, 0},
        LengthCase{"HeadersPastTheCapturedBytes", [](Bytes&) {}, 27, 128,
                   capture::Decoded::kDamaged, 0, 0},
        // A first fragment: the rest of the datagram follows in later ones, at most 65507 bytes.
        LengthCase{"FirstFragment",
                   [](Bytes& p) {
                     p[6] = 0x20;
                     put16(p, 24, 8 + 1000);
                   },
                   128, 128, capture::Decoded::kDatagram, 1000, 100},
        LengthCase{"FirstFragmentPastTheLargestPayload",
                   [](Bytes& p) {
                     p[6] = 0x20;
                     put16(p, 24, 8 + 65508);
                   },
                   128, 128, capture::Decoded::kDamaged, 0, 0},
        LengthCase{"FirstFragmentHoldingTheWholeDatagram", [](Bytes& p) { p[6] = 0x20; }, 128,
                   128, capture::Decoded::kDamaged, 0, 0}),
    [](const auto& p) { return p.param.name; });

// A capture's times as a timeline for the switch-over and the replay: the capturing host's clock
// set back or forward costs no lockout and no wait of the step's size.
TEST(CaptureTimeline, HoldsClockStepsAndSilencesToWhatTheSwitchOverCanTell) {
  using namespace std::chrono_literals;
  using std::chrono::milliseconds;
  struct Step {
    const char* name;
    milliseconds file;      // the file's time against the previous packet's
    milliseconds timeline;  // the timeline's
  };
  const Step steps[] = {
      {"first", 0ms, 0ms},
      {"a frame later", 33ms, 33ms},
      {"out of order", -10ms, 0ms},
      {"back in order", 15ms, 5ms},
      {"clock set back an hour", -3600000ms, 0ms},
      {"on from there", 33ms, 33ms},
      {"a silence past the switch-over", 2500ms, 2500ms},
      {"a long silence, or the clock set forward", 3600000ms, 3000ms},
      {"on from there", 33ms, 33ms},
  };
  capture::CaptureTimeline timeline;
  capture::Time file = capture::Time{} + 1700000000s;
  capture::Timeline expected{};
  for (const Step& s : steps) {
    file += s.file;
    expected += s.timeline;
    EXPECT_EQ(timeline.place(file), expected) << s.name;
  }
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
