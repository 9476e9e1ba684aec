/*
 * Picks what to delete in one walk from the earliest start, with running totals of bytes used and
 * disk space free that each pick updates before the next item is judged.
 */
#include "hub/storage/retention.h"

#include <algorithm>

namespace hub {

std::vector<Kept> to_delete(std::vector<Kept> kept, const RetentionLimits& limits, DiskSpace disk,
                            WallClock::time_point now, const KeepAgeOf& keep_age_of) {
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Kept& a, const Kept& b) { return a.start < b.start; });
  std::uintmax_t used = 0;
  for (const Kept& item : kept) used += item.bytes;
  const auto wanted_free =
      static_cast<std::uintmax_t>(limits.keep_free * static_cast<double>(disk.total));
  std::vector<Kept> doomed;
  for (Kept& item : kept) {
    // Its bytes stay in used, so the other items make room for it.
    if (item.busy) continue;
    const auto keep_age = keep_age_of ? keep_age_of(item.camera) : limits.keep_age;
    const bool too_old = item.end < now - keep_age;
    const bool too_big = limits.keep_size != 0 && used > limits.keep_size;
    const bool too_full = (limits.keep_size == 0 || item.start < limits.free_before) &&
                          item.frees_disk && disk.available < wanted_free;
    const bool too_much = item.bytes > 0 && (too_big || too_full);
    // Goes on instead of stopping, as a later item may still be too old: ends and keep ages
    // differ. With keep_size 100 and items of 60, 50 and 40, the first goes and 90 remain.
    if (!too_old && !too_much) continue;
    used -= item.bytes;
    if (item.frees_disk) disk.available += item.bytes;
    doomed.push_back(std::move(item));
  }
  return doomed;
}

}  // namespace hub
