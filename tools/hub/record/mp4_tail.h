// Where a recording that was cut stops being playable. A segment is a fragmented MP4 file: ftyp,
// moov, then one moof and its mdat per fragment, each a box whose header says its length. A
// write that fails part-way (the disk full, a power cut) leaves a last box shorter than its
// header says, which players and ffprobe read as a broken file, or a moof without its mdat. Cut
// back to the end of the last whole fragment, the file plays every frame it holds; one that holds
// no whole fragment plays nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace hub {

// Reads up to `length` bytes at `offset` into `out`; returns how many it read.
using ReadAt =
    std::function<std::size_t(std::uint64_t offset, std::uint8_t* out, std::size_t length)>;

// The playable start of a file.
struct PlayablePart {
  std::uint64_t length = 0;     // bytes: whole boxes, not ending with a moof
  std::uint64_t fragments = 0;  // whole fragments (a moof and the box after it) in them
  std::uint64_t frames = 0;     // samples those fragments' moofs list
  // The end of the last whole fragment's last sample on the file's time line (0 = its first
  // frame), as its moof says (tfdt and trun, in the moov's mdhd timescale); 0 when they cannot
  // be read.
  std::chrono::nanoseconds end{0};
  // False for a file that does not start with a whole ftyp box (an empty one, or not of this hub).
  bool mp4 = true;
};

// The longest start of a file of `size` bytes that is whole boxes and does not end with a moof
// (`size` for a whole file), and what it holds. Nothing when the file does not start with a
// whole ftyp box (not a file this hub wrote).
std::optional<PlayablePart> playable_part(std::uint64_t size, const ReadAt& read);
// Its length alone.
std::optional<std::uint64_t> playable_length(std::uint64_t size, const ReadAt& read);

// Cuts the file at `path` back to its playable length, when it is not all playable. Returns what
// is left (a file that is no MP4 is left as it is: its size, mp4 false), or nothing with `error`
// set (naming the call that failed) when it could not be read or cut.
std::optional<PlayablePart> trim_to_playable(const std::string& path, std::string& error);

}  // namespace hub
