// Writes seeds for capture_fuzzer (see capture_input.h) into the folder named by its one
// argument: a frame of each link type, and a pcap and a pcapng file that hold a whole frame and
// the datagrams the probe diagnoses, for the fuzzer to start its mutations from.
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
  return {
      {"ethernet", input(kind_of(DLT_EN10MB), macs + ipv4_type + slice)},
      {"ethernet-vlan",
       input(kind_of(DLT_EN10MB), macs + Bytes{0x81, 0x00, 0x00, 0x05} + ipv4_type + last)},
      {"linux-cooked", input(kind_of(DLT_LINUX_SLL), Bytes(14, 0) + ipv4_type + slice)},
      {"linux-cooked-v2", input(kind_of(DLT_LINUX_SLL2), ipv4_type + Bytes(18, 0) + last)},
      {"bsd-loopback", input(kind_of(DLT_NULL), le32(2) + cut)},
      {"openbsd-loopback", input(kind_of(DLT_LOOP), Bytes{0, 0, 0, 2} + slice)},
      {"raw-ipv4", input(kind_of(DLT_RAW), cut)},
      {"later-fragment", input(kind_of(DLT_IPV4), fragment)},
      {"file-pcap", input(fuzzing::kCaptureFileInput, pcap_file(sent))},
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
