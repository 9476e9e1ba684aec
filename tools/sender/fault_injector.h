// Network faults imitated on the sender side, so that a receiver's handling of lost, repeated
// and shuffled datagrams can be tried on purpose and repeated with the same seed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace sender {

struct FaultOptions {
  // Each a probability from 0 to 1, drawn independently for every datagram of a frame.
  double drop = 0;       // the datagram is not sent
  double duplicate = 0;  // a sent datagram goes out twice, the copy right after it
  double reorder = 0;    // a sent datagram is held back and goes out after the next sent one
  double malformed = 0;  // a malformed datagram goes out before the datagram (even a dropped one)
};

// Sizes of the malformed datagrams: empty, header only, a last slice one byte too long, full
// slices one byte and far too long, and the largest UDP datagram.
constexpr std::array<std::size_t, 6> kMalformedSizes{0, 1, 402, 1002, 2000, 65507};

// In a plan, a malformed datagram of kMalformedSizes[k] stands as malformed_entry(k).
constexpr int malformed_entry(std::size_t k) { return -1 - static_cast<int>(k); }
constexpr std::size_t malformed_size(int entry) {
  return kMalformedSizes[static_cast<std::size_t>(-1 - entry)];
}

// What a plan did to one frame's datagrams.
struct FaultCounts {
  std::uint64_t dropped = 0;
  std::uint64_t duplicated = 0;
  std::uint64_t reordered = 0;
  std::uint64_t malformed = 0;
};

// The order in which to send the `count` datagrams of one frame (indices 0..count-1, an index
// twice for a duplicate, a negative entry for a malformed datagram). Every datagram takes exactly
// five draws from `rng` (drop, duplicate, reorder, malformed, malformed size, in that order), so
// one fault's decisions never shift another's, and a seed gives the same plan with any standard
// library. Reorder rules: at most one datagram is held back at a
// time, so the datagram sent right after a held one is never held itself; the last datagram of
// the frame is never held; a held datagram whose successors are all dropped goes out last.
std::vector<int> plan_sends(int count, const FaultOptions& faults, std::mt19937& rng,
                            FaultCounts& counts);

}  // namespace sender
