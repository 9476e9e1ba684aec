// libFuzzer target: what frame tools read from captures, which come from anywhere.
//  - decode_udp on one link-layer frame in a buffer of exactly its size: a datagram it decodes
//    lies inside the frame, its lengths agree with each other and with the headers (kept <=
//    length <= 65507, kept <= what was captured, the UDP header's length, and for raw IP the
//    IP header's total length and the bytes on the wire), and encoding it as a raw IPv4 packet
//    and decoding that gives it back.
//  - a whole capture file through frame-probe's offline run (the report, the diagnosis, the
//    frame assembler): it must end, with a report or one error, whatever the file holds; and
//    through the capture reader, whose every datagram holds the same lengths and whose
//    timeline never goes back nor leaps past the longest silence, whatever the file's times.
// Any difference aborts; so does any read out of bounds (AddressSanitizer), any undefined
// behaviour, and a run that does not end (libFuzzer's -timeout).
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "capture_input.h"
#include "common/capture_file.h"
#include "common/command_line.h"
#include "common/datagram_source.h"
#include "common/udp_packet.h"
#include "probe/probe_run.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "capture decoding invariant broken: %s\n", what);
  std::abort();
}

#define FUZZ_CHECK(condition)           \
  do {                                  \
    if (!(condition)) fail(#condition); \
  } while (false)

std::size_t be16(const std::uint8_t* p) { return std::size_t{p[0]} << 8 | p[1]; }

// The lengths of a decoded datagram against each other and against the frame of `captured`
// bytes, of which `original` were on the wire.
void check_lengths(const capture::Datagram& d, const std::uint8_t* frame, std::size_t captured,
                   std::size_t original) {
  // At least an IPv4 and a UDP header before the payload, all of them in the frame.
  FUZZ_CHECK(d.data >= frame + capture::kRawHeaderBytes && d.data <= frame + captured);
  FUZZ_CHECK(d.kept <= static_cast<std::size_t>(frame + captured - d.data));
  FUZZ_CHECK(d.kept <= captured && d.kept <= d.length);
  FUZZ_CHECK(d.length <= capture::kMaxUdpPayload);
  FUZZ_CHECK(static_cast<std::size_t>(d.data - frame) + d.length <= original || d.kept < d.length);
  // The UDP header just before the payload states the length.
  FUZZ_CHECK(be16(d.data - 4) == d.length + 8);
}

void check_frame(int link_type, const std::uint8_t* input, std::size_t size) {
  // How many bytes the capture left out, then the bytes it kept.
  std::size_t left_out = 0;
  for (int i = 0; i < 2 && size > 0; ++i, ++input, --size) left_out |= std::size_t{*input} << 8 * i;
  // A copy of exactly `size` bytes, so that any read beyond the frame is caught.
  const std::unique_ptr<std::uint8_t[]> frame(new std::uint8_t[size > 0 ? size : 1]);
  if (size > 0) std::memcpy(frame.get(), input, size);
  const std::size_t original = size + left_out;
  capture::Datagram d;
  if (capture::decode_udp(link_type, frame.get(), size, original, d) != capture::Decoded::kDatagram)
    return;
  check_lengths(d, frame.get(), size, original);
  if (link_type == DLT_RAW || link_type == DLT_IPV4) {
    // The IP header at the frame's start: its total length lies within the bytes on the wire
    // and holds the whole datagram unless more fragments follow with the rest of it, which
    // then do not fit.
    const std::uint8_t* h = frame.get();
    const std::size_t total = be16(h + 2), header = std::size_t{h[0] & 0x0fu} * 4;
    const bool more_fragments = (h[6] & 0x20) != 0;
    FUZZ_CHECK(total <= original);
    FUZZ_CHECK(d.data == h + header + 8);
    FUZZ_CHECK(more_fragments == (header + 8 + d.length > total));
    // Nothing left out and nothing to follow: every byte of the datagram is there.
    if (left_out == 0 && !more_fragments) FUZZ_CHECK(d.kept == d.length);
  }

  Bytes packet;
  capture::encode_raw_ipv4(d, packet);
  capture::Datagram back;
  FUZZ_CHECK(capture::decode_udp(DLT_RAW, packet.data(), packet.size(),
                                 capture::kRawHeaderBytes + d.length,
                                 back) == capture::Decoded::kDatagram);
  FUZZ_CHECK(back.from == d.from && back.to == d.to);
  FUZZ_CHECK(back.length == d.length);
  FUZZ_CHECK(back.kept == d.kept);
  FUZZ_CHECK(std::memcmp(back.data, d.data, back.kept) == 0);
}

// Every datagram that the capture reader takes from the file at `path`.
void check_reader(const std::string& path) {
  capture::CaptureReader reader(path);
  capture::Datagram d;
  std::optional<capture::Timeline> previous;
  while (reader.next(d) == capture::CaptureReader::Next::kDatagram) {
    FUZZ_CHECK(d.kept <= d.length && d.length <= capture::kMaxUdpPayload);
    if (previous) {
      FUZZ_CHECK(d.timeline >= *previous);
      FUZZ_CHECK(d.timeline - *previous <= capture::CaptureTimeline::kLongestSilence);
    }
    previous = d.timeline;
  }
}

// The file is read through /proc/self/fd of an in-memory file, as a path like the user's.
void check_file(const std::uint8_t* input, std::size_t size) {
  static const int fd = memfd_create("capture", 0);
  static std::FILE* const report = std::fopen("/dev/null", "w");
  if (fd < 0 || !report) fail("no in-memory file or /dev/null");
  if (ftruncate(fd, 0) != 0 || pwrite(fd, input, size, 0) != static_cast<ssize_t>(size))
    fail("cannot write the in-memory file");

  probe::ProbeOptions options;
  options.read = "/proc/self/fd/" + std::to_string(fd);
  options.json = size % 2 == 0;
  static const std::atomic<bool> never{false};
  try {
    const auto source = capture::open_file(options.read);
    probe::ProbeRun run(options, *source, report, never);
    run.summary(run.run());
    check_reader(options.read);
  } catch (const tool::UsageError&) {
    // Not a capture file that libpcap reads, or one without IPv4: one error line for the user.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t kind = data[0] % fuzzing::kInputKinds;
  if (kind == fuzzing::kCaptureFileInput)
    check_file(data + 1, size - 1);
  else
    check_frame(fuzzing::kLinkTypes[kind], data + 1, size - 1);
  return 0;
}
