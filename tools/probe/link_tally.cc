/*
 * Sorts each datagram into counters by the assembler's last verdict, which must already be the one
 * for that datagram.
 */
#include "probe/link_tally.h"

#include <algorithm>

namespace probe {

void LinkTally::count(const wire::FrameAssembler& assembler, net::Endpoint from) {
  using wire::Verdict;
  ++datagrams;
  switch (assembler.last_verdict()) {
    case Verdict::kLastSlice:
      ++complete;
      break;
    // Counts in two places: the frame is lost, and the datagram also enters bad_size().
    case Verdict::kLongLast:
      ++broken;
      ++long_last;
      break;
    case Verdict::kEmpty:
      ++empty;
      break;
    case Verdict::kOversize:
      ++oversize;
      break;
    case Verdict::kStranger:
      ++strangers;
      ++stranger_counts[key(from)];
      break;
    // Ordinary slices and resyncs show only in the datagram total.
    case Verdict::kSlice:
    case Verdict::kResync:
      break;
  }
  if (assembler.has_sender()) sender = assembler.sender();
}

void LinkTally::gap(std::chrono::nanoseconds between) {
  longest_gap = std::max(longest_gap, between);
}

}  // namespace probe
