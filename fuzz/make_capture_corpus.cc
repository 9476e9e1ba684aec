// Writes seeds for capture_fuzzer (see capture_input.h) into the folder named by its one
// argument: a frame of each link type, records whose lengths contradict each other, and pcap
// and pcapng files that hold a whole frame and the datagrams the probe diagnoses, damaged
// records among them and the capturing host's clock set back and forward, for the fuzzer to
// start its mutations from.
#include <pcap/pcap.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "capture_input.h"
#include "common/capture_file.h"
#include "common/udp_packet.h"
#include "wire/frame_packer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr net::Endpoint kSender{0x0a000007, 40000};
constexpr net::Endpoint kStranger{0x0a000009, 40000};
constexpr net::Endpoint kViewer{0x0a000001, wire::RECEIVE_PORT};
constexpr net::Endpoint kElsewhere{0x0a000001, 5000};

struct Sent {
  net::Endpoint from, to;
  Bytes payload;
  std::size_t length;  // on the wire; more than the payload when the capture cut it
  capture::Time time;
};

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

capture::Datagram datagram(const Sent& s) {
  capture::Datagram d;
  d.from = s.from;
  d.to = s.to;
  d.length = s.length;
  d.data = s.payload.data();
  d.kept = s.payload.size();
  d.time = s.time;
  return d;
}

Bytes raw_ipv4(const Sent& s) {
  Bytes packet;
  capture::encode_raw_ipv4(datagram(s), packet);
  return packet;
}

Bytes le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}
Bytes le16(std::uint16_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
}

// One whole frame from the sender, a datagram every 250 us, and then what the probe has words
// for: a stranger, an empty datagram, an over-long one cut by the capture, one for another port,
// and a silence of 4 s before a lone slice.
std::vector<Sent> stream() {
  std::vector<std::uint8_t> frame(wire::FRAME_BYTES);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 7);
  wire::PackedFrame packed;
  packed.pack(frame.data(), {});
  std::vector<Sent> sent;
  capture::Time t = capture::Time{} + 1700000000s;
  for (int k = 0; k < wire::SLICE_COUNT; ++k) {
    sent.push_back({kSender, kViewer, Bytes(packed.data(k), packed.data(k) + packed.length(k)),
                    packed.length(k), t += 250us});
  }
  sent.push_back({kStranger, kViewer, Bytes(1001, 0x11), 1001, t += 250us});
  sent.push_back({kSender, kViewer, {}, 0, t += 250us});
  sent.push_back({kSender, kViewer, Bytes(100, 0x22), 2000, t += 250us});
  sent.push_back({kSender, kElsewhere, Bytes(64, 0x33), 64, t += 250us});
  sent.push_back({kSender, kViewer, Bytes(1001, 0x44), 1001, t += 4s});
  return sent;
}

Bytes pcap_file(const std::vector<Sent>& sent) {
  char path[] = "/tmp/capture-seed-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  close(fd);
  {
    capture::CaptureWriter writer(path);
    for (const Sent& s : sent) writer.write(datagram(s));
    writer.close();
  }
  std::ifstream in(path, std::ios::binary);
  Bytes bytes((std::istreambuf_iterator<char>(in)), {});
  std::remove(path);
  return bytes;
}

// pcapng: a section header, one interface of raw IPv4 whose times count units of 10^-`digits` s
// (if_tsresol), and an enhanced packet block per datagram. The times are written as nanoseconds
// whatever the unit: with fewer digits they lie far in the future, beyond what a pcap file holds.
Bytes pcapng_file(const std::vector<Sent>& sent, std::uint8_t digits) {
  const auto block = [](std::uint32_t type, const Bytes& body) {
    Bytes padded = body;
    padded.resize((padded.size() + 3) / 4 * 4, 0);
    const auto total = static_cast<std::uint32_t>(padded.size() + 12);
    return le32(type) + le32(total) + padded + le32(total);
  };
  Bytes file =
      block(0x0a0d0d0a, le32(0x1a2b3c4d) + le16(1) + le16(0) + le32(0xffffffff) + le32(0xffffffff));
  const Bytes tsresol = le16(9) + le16(1) + Bytes{digits, 0, 0, 0};
  file = file + block(1, le16(DLT_RAW) + le16(0) + le32(65535) + tsresol + le32(0));
  for (const Sent& s : sent) {
    const Bytes packet = raw_ipv4(s);
    const auto ns = static_cast<std::uint64_t>(s.time.time_since_epoch() / 1ns);
    const auto length = static_cast<std::uint32_t>(capture::kRawHeaderBytes + s.length);
    file = file +
           block(6, le32(0) + le32(static_cast<std::uint32_t>(ns >> 32)) +
                        le32(static_cast<std::uint32_t>(ns)) +
                        le32(static_cast<std::uint32_t>(packet.size())) + le32(length) + packet);
  }
  return file;
}

Bytes input(std::uint8_t kind, const Bytes& rest) { return Bytes{kind} + rest; }

// A frame input: the bytes the capture kept of a frame that had `left_out` more on the wire.
Bytes frame_input(std::uint8_t kind, const Bytes& kept, std::uint16_t left_out = 0) {
  return input(kind, le16(left_out) + kept);
}

void put16(Bytes& packet, std::size_t at, std::size_t value) {
  packet[at] = static_cast<std::uint8_t>(value >> 8);
  packet[at + 1] = static_cast<std::uint8_t>(value);
}

// A raw IPv4 packet whose lengths contradict each other: `change` applied to a good one.
template <typename Change>
Bytes damaged(const Sent& s, Change change) {
  Bytes packet = raw_ipv4(s);
  change(packet);
  return packet;
}

// A pcap file of raw IPv4 packets as they are, each with its time.
Bytes raw_pcap_file(const std::vector<std::pair<capture::Time, Bytes>>& records) {
  char path[] = "/tmp/capture-seed-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  close(fd);
  pcap_t* dead = pcap_open_dead_with_tstamp_precision(DLT_RAW, 65535, PCAP_TSTAMP_PRECISION_NANO);
  pcap_dumper_t* dumper = dead ? pcap_dump_open(dead, path) : nullptr;
  if (!dumper) throw std::runtime_error("cannot write a pcap file");
  for (const auto& [time, packet] : records) {
    pcap_pkthdr header{};
    const auto ns = time.time_since_epoch() / 1ns;
    header.ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    header.ts.tv_usec = static_cast<suseconds_t>(ns % 1000000000);
    header.caplen = header.len = static_cast<bpf_u_int32>(packet.size());
    pcap_dump(reinterpret_cast<u_char*>(dumper), &header, packet.data());
  }
  pcap_dump_close(dumper);
  pcap_close(dead);
  std::ifstream in(path, std::ios::binary);
  Bytes bytes((std::istreambuf_iterator<char>(in)), {});
  std::remove(path);
  return bytes;
}

std::uint8_t kind_of(int link_type) {
  for (std::size_t k = 0; k < fuzzing::kLinkTypes.size(); ++k)
    if (fuzzing::kLinkTypes[k] == link_type) return static_cast<std::uint8_t>(k);
  std::abort();
}

std::vector<std::pair<std::string, Bytes>> seeds() {
  const std::vector<Sent> sent = stream();
  const Bytes slice = raw_ipv4(sent[0]);
  const Bytes last = raw_ipv4(sent[wire::SLICE_COUNT - 1]);
  const Bytes cut = raw_ipv4(sent[wire::SLICE_COUNT + 2]);
  Bytes fragment = raw_ipv4(sent[1]);
  fragment[6] = 0x00;  // a later fragment: offset 8 * 0x10 bytes
  fragment[7] = 0x10;
  const Bytes macs(12, 0x02);
  const Bytes ipv4_type{0x08, 0x00};
  const std::uint8_t raw = kind_of(DLT_RAW);
  // A UDP length past its packet: taken at its word, the 65527-byte datagram that once ended
  // a replay.
  const Bytes udp_past_packet = damaged(sent[0], [](Bytes& p) { put16(p, 24, 0xffff); });
  const Bytes first_fragment = damaged(sent[0], [](Bytes& p) {
    p[6] = 0x20;  // more fragments follow
    put16(p, 24, 8 + 3000);
  });
  // The stream's records as raw packets, a damaged one among them, and the capturing host's
  // clock set back an hour after the frame and forward a day before the last datagram.
  std::vector<std::pair<capture::Time, Bytes>> records;
  for (const Sent& s : sent) records.emplace_back(s.time, raw_ipv4(s));
  records.insert(records.begin() + 20, {sent[19].time, udp_past_packet});
  for (std::size_t i = wire::SLICE_COUNT + 1; i < records.size(); ++i) records[i].first -= 1h;
  records.back().first += 24h;
  return {
      {"ethernet", frame_input(kind_of(DLT_EN10MB), macs + ipv4_type + slice)},
      {"ethernet-vlan",
       frame_input(kind_of(DLT_EN10MB), macs + Bytes{0x81, 0x00, 0x00, 0x05} + ipv4_type + last)},
      {"linux-cooked", frame_input(kind_of(DLT_LINUX_SLL), Bytes(14, 0) + ipv4_type + slice)},
      {"linux-cooked-v2", frame_input(kind_of(DLT_LINUX_SLL2), ipv4_type + Bytes(18, 0) + last)},
      {"bsd-loopback", frame_input(kind_of(DLT_NULL), le32(2) + cut)},
      {"openbsd-loopback", frame_input(kind_of(DLT_LOOP), Bytes{0, 0, 0, 2} + slice)},
      {"raw-ipv4", frame_input(raw, cut)},
      {"raw-ipv4-cut-short", frame_input(raw, Bytes(slice.begin(), slice.begin() + 100),
                                         static_cast<std::uint16_t>(slice.size() - 100))},
      {"later-fragment", frame_input(kind_of(DLT_IPV4), fragment)},
      {"first-fragment", frame_input(raw, first_fragment)},
      {"damaged-udp-length-past-packet", frame_input(raw, udp_past_packet)},
      {"damaged-udp-length-below-header",
       frame_input(raw, damaged(sent[0], [](Bytes& p) { put16(p, 24, 7); }))},
      {"damaged-total-length-past-wire",
       frame_input(raw, damaged(sent[0], [](Bytes& p) { put16(p, 2, p.size() + 1); }))},
      {"damaged-ip-header-below-20",
       frame_input(raw, damaged(sent[0], [](Bytes& p) { p[0] = 0x44; }))},
      {"damaged-ip-header-past-total", frame_input(raw, damaged(sent[0],
                                                                [](Bytes& p) {
                                                                  p[0] = 0x4f;
                                                                  put16(p, 2, 40);
                                                                }))},
      {"damaged-fragment-past-largest-payload", frame_input(raw, damaged(sent[0],
                                                                         [](Bytes& p) {
                                                                           p[6] = 0x20;
                                                                           put16(p, 24, 0xffff);
                                                                         }))},
      {"file-pcap", input(fuzzing::kCaptureFileInput, pcap_file(sent))},
      {"file-pcap-damaged-and-clock-steps",
       input(fuzzing::kCaptureFileInput, raw_pcap_file(records))},
      {"file-pcapng", input(fuzzing::kCaptureFileInput, pcapng_file(sent, 9))},
      {"file-pcapng-far-future", input(fuzzing::kCaptureFileInput, pcapng_file(sent, 0))},
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  for (const auto& [name, bytes] : seeds()) {
    const std::string path = std::string(argv[1]) + "/" + name;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
