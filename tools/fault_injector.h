// Network faults imitated on the sender side, so that a receiver's handling of lost, repeated
// and shuffled datagrams can be tried on purpose and repeated with the same seed.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace sender {

struct FaultOptions {
  // Each a probability from 0 to 1, drawn independently for every datagram of a frame.
  double drop = 0;       // the datagram is not sent
  double duplicate = 0;  // a sent datagram goes out twice, the copy right after it
  double reorder = 0;    // a sent datagram is held back and goes out after the next sent one
};

// What a plan did to one frame's datagrams.
struct FaultCounts {
  std::uint64_t dropped = 0;
  std::uint64_t duplicated = 0;
  std::uint64_t reordered = 0;
};

// The order in which to send the `count` datagrams of one frame (indices 0..count-1, an index
// twice for a duplicate). Every datagram takes exactly three draws from `rng` (drop, duplicate,
// reorder, in that order), so one fault's decisions never shift another's, and a seed gives the
// same plan with any standard library. Reorder rules: at most one datagram is held back at a
// time, so the datagram sent right after a held one is never held itself; the last datagram of
// the frame is never held; a held datagram whose successors are all dropped goes out last.
std::vector<int> plan_sends(int count, const FaultOptions& faults, std::mt19937& rng,
                            FaultCounts& counts);

}  // namespace sender
