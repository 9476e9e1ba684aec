// libFuzzer target: what frame tools read from captures, which come from anywhere.
//  - decode_udp on one link-layer frame in a buffer of exactly its size: a datagram it decodes
//    lies inside the frame, and encoding it as a raw IPv4 packet and decoding that gives it back.
//  - a whole capture file through frame-probe's offline run (the report, the diagnosis, the
//    frame assembler): it must end, with a report or one error, whatever the file holds.
// Any difference aborts; so does any read out of bounds (AddressSanitizer), any undefined
// behaviour, and a run that does not end (libFuzzer's -timeout).
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture_input.h"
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

void check_frame(int link_type, const std::uint8_t* input, std::size_t size) {
  // A copy of exactly `size` bytes, so that any read beyond the frame is caught.
  const std::unique_ptr<std::uint8_t[]> frame(new std::uint8_t[size > 0 ? size : 1]);
  if (size > 0) std::memcpy(frame.get(), input, size);
  capture::Datagram d;
  if (!capture::decode_udp(link_type, frame.get(), size, d)) return;
  FUZZ_CHECK(d.data >= frame.get() && d.data <= frame.get() + size);
  FUZZ_CHECK(d.kept <= static_cast<std::size_t>(frame.get() + size - d.data));
  FUZZ_CHECK(d.kept <= d.length);
  FUZZ_CHECK(d.length <= 0xffff - 8);

  Bytes packet;
  capture::encode_raw_ipv4(d, packet);
  capture::Datagram back;
  FUZZ_CHECK(capture::decode_udp(DLT_RAW, packet.data(), packet.size(), back));
  FUZZ_CHECK(back.from == d.from && back.to == d.to);
  const std::size_t length = std::min(d.length, capture::kMaxUdpPayload);
  FUZZ_CHECK(back.length == length);
  FUZZ_CHECK(back.kept == std::min(d.kept, length));
  FUZZ_CHECK(std::memcmp(back.data, d.data, back.kept) == 0);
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
