// Where a recording that was cut stops being playable. A segment is a fragmented MP4 file: ftyp,
// moov, then one moof and its mdat per fragment, each a box whose header says its length. A
// write that fails part-way (the disk full, a power cut) leaves a last box shorter than its
// header says, which players and ffprobe read as a broken file, or a moof without its mdat. Cut
// back to the end of the last whole fragment, the file plays every frame it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace hub {

// Reads up to `length` bytes at `offset` into `out`; returns how many it read.
using ReadAt =
    std::function<std::size_t(std::uint64_t offset, std::uint8_t* out, std::size_t length)>;

// The length of the longest start of a file of `size` bytes that is whole boxes and does not end
// with a moof: `size` for a whole file. Nothing when the file does not start with a whole ftyp
// box (not a file this hub wrote: it is left as it is).
std::optional<std::uint64_t> playable_length(std::uint64_t size, const ReadAt& read);

// Cuts the file at `path` back to its playable length, when it is not all playable. Returns its
// length after, or nothing with `error` set (naming the call that failed) when it could not be
// read or cut.
std::optional<std::uint64_t> trim_to_playable(const std::string& path, std::string& error);

}  // namespace hub
