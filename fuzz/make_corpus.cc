// Writes the seed corpus of frame_assembler_fuzzer (the files in fuzz/corpus) into the folder
// named by its one argument. Each seed is a stream that reaches one part of the assembly rules,
// for the fuzzer to start its mutations from.
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "datagram_script.h"
#include "wire/wire_format.h"

namespace {

using fuzzing::ScriptedDatagram;
using std::chrono::milliseconds;
using Stream = std::vector<ScriptedDatagram>;

constexpr int kSender = 0;
constexpr int kSamePortElsewhere = 2;
constexpr int kOtherPort = 1;

// One frame as a sender that fills its slices sends it, the first slice `after` the previous
// datagram.
Stream frame(int sender = kSender, milliseconds after = milliseconds(33), std::uint8_t fill = 1) {
  Stream stream;
  for (int slice = 0; slice < wire::SLICE_COUNT; ++slice) {
    const bool last = slice == wire::SLICE_COUNT - 1;
    stream.push_back({sender, slice == 0 ? after : milliseconds(0),
                      last ? wire::LAST_SLICE_READ_LIMIT : wire::FULL_SLICE_READ_LIMIT,
                      static_cast<std::uint8_t>(fill + slice)});
  }
  return stream;
}

// The first `count` slices of a frame: the sender stopped in the middle of it.
Stream first_slices(std::size_t count) {
  Stream stream = frame();
  stream.resize(count);
  return stream;
}

// `stream` with the wall clock stepped by `step` just before its first datagram.
Stream with_wall_step(Stream stream, milliseconds step) {
  stream.front().wall_step = step;
  return stream;
}

// `stream` with the kernel dropping datagrams just before its first one.
Stream with_drops_before(Stream stream) {
  stream.front().drops_before = true;
  return stream;
}

Stream operator+(Stream a, const Stream& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Stream inserted(Stream stream, std::size_t at, const Stream& extra) {
  stream.insert(stream.begin() + static_cast<std::ptrdiff_t>(at), extra.begin(), extra.end());
  return stream;
}

Stream without(Stream stream, std::size_t at) {
  stream.erase(stream.begin() + static_cast<std::ptrdiff_t>(at));
  return stream;
}

Stream datagrams(std::vector<std::size_t> lengths, int sender = kSender) {
  Stream stream;
  for (std::size_t length : lengths) stream.push_back({sender, milliseconds(0), length, 0x2a});
  return stream;
}

std::vector<std::pair<std::string, Stream>> seeds() {
  Stream short_payloads = frame();
  for (std::size_t i = 0; i < short_payloads.size(); i += 3) short_payloads[i].length = 501;
  short_payloads[7].length = 1;
  Stream broken_last_slice = frame();
  broken_last_slice.back().length = wire::LAST_SLICE_READ_LIMIT + 1;

  return {
      {"clean-frames", frame() + frame()},
      {"lost-slice", without(frame(), 10) + frame() + frame()},
      {"duplicated-slice", inserted(frame(), 10, {frame()[10]}) + frame()},
      {"broken-last-slice", broken_last_slice + frame() + frame()},
      {"short-payloads", short_payloads},
      {"empty-and-oversize",
       inserted(inserted(frame(), 38, datagrams({0, 1002, 2000, fuzzing::MAX_DATAGRAM_BYTES})), 0,
                datagrams({0, 65000}))},
      {"stranger-mid-frame",
       inserted(frame(), 20, frame(kSamePortElsewhere) + datagrams({401}, kOtherPort))},
      // Another sender takes over after exactly 2 s of silence, in the middle of a frame; the
      // first sender is a stranger for 1999 ms and takes over again at 2000 ms.
      {"switch-over", frame() + first_slices(20) + frame(kOtherPort, milliseconds(2000)) +
                          frame(kSender, milliseconds(1999)) + frame(kSender, milliseconds(1))},
      // The kernel dropped datagrams before another sender's frame 2.1 s into the silence: the
      // silence starts again there, and that sender takes over only 2 s later.
      {"drops-in-silence", frame() + with_drops_before(frame(kOtherPort, milliseconds(2100))) +
                               frame(kOtherPort, milliseconds(1999)) +
                               frame(kOtherPort, milliseconds(1))},
      // The wall clock set back an hour, then forward an hour, while the followed sender is
      // silent: the other sender is a stranger at 1999 ms and takes over at 2000 ms each time,
      // as without the steps.
      {"wall-clock-steps",
       frame() + with_wall_step(frame(kOtherPort, milliseconds(1999)), -std::chrono::hours(1)) +
           frame(kOtherPort, milliseconds(1)) +
           with_wall_step(frame(kSender, milliseconds(1999)), std::chrono::hours(1)) +
           frame(kSender, milliseconds(1))},
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  for (const auto& [name, stream] : seeds()) {
    std::vector<std::uint8_t> script;
    for (const auto& d : stream) fuzzing::append(script, d);
    const std::string path = std::string(argv[1]) + "/" + name;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(script.data()),
              static_cast<std::streamsize>(script.size()));
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
