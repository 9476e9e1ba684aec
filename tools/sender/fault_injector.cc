#include "fault_injector.h"

namespace sender {
namespace {

// True with probability `p`, from one 32-bit draw; unlike std::bernoulli_distribution its
// result for a given engine state is fixed by this code, not by the standard library.
bool chance(std::mt19937& rng, double p) {
  const double range = 4294967296.0;  // 2^32, the number of values of one draw
  return static_cast<double>(rng()) < p * range;
}

}  // namespace

std::vector<int> plan_sends(int count, const FaultOptions& faults, std::mt19937& rng,
                            FaultCounts& counts) {
  std::vector<int> order;
  order.reserve(static_cast<std::size_t>(3 * count));
  int held = -1;
  bool held_twice = false;
  for (int i = 0; i < count; ++i) {
    const bool drop = chance(rng, faults.drop);
    const bool twice = chance(rng, faults.duplicate);
    const bool late = chance(rng, faults.reorder);
    const bool malformed = chance(rng, faults.malformed);
    const auto size_draw = rng();
    if (malformed) {
      ++counts.malformed;
      order.push_back(malformed_entry(size_draw % kMalformedSizes.size()));
    }
    if (drop) {
      ++counts.dropped;
      continue;
    }
    if (twice) ++counts.duplicated;
    if (late && held < 0 && i + 1 < count) {
      held = i;
      held_twice = twice;
      continue;
    }
    order.push_back(i);
    if (twice) order.push_back(i);
    if (held >= 0) {
      order.push_back(held);
      if (held_twice) order.push_back(held);
      ++counts.reordered;
      held = -1;
    }
  }
  if (held >= 0) {
    // Everything after it was dropped: it goes out last, in its own place.
    order.push_back(held);
    if (held_twice) order.push_back(held);
  }
  return order;
}

}  // namespace sender
