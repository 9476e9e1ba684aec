// What the hub deletes to keep within --keep-days and --keep-size (or, without --keep-size, a
// free share of the filesystem): recordings' segments and motion events alike, the oldest of all
// cameras and of both kinds first, never a segment being written or an event that runs, and only
// segments in the index (files of the hub's naming).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hub/base/disk_space.h"
#include "hub/record/segment_index.h"

namespace hub {

struct RetentionLimits {
  std::chrono::hours keep_age{24 * 7};
  // Bytes the segments may take together; 0: keep `keep_free` of the filesystem free instead.
  std::uintmax_t keep_size = 0;
  double keep_free = 0.05;
  // Keep `keep_free` of the filesystem free also with keep_size, deleting only what started
  // before this: the disk filled before the recordings took keep_size (a smaller disk, other
  // files on it), and a segment that the full disk cut keeps what it holds. The epoch: never.
  WallClock::time_point free_before{};
};

// A segment or an event, as retention weighs it.
struct Kept {
  std::string segment;     // a segment's path; empty for an event
  std::int64_t event = 0;  // an event's id
  WallClock::time_point start{};
  WallClock::time_point end{};
  // What it takes on disk. One of no bytes (an event kept in memory) goes only for its age.
  std::uintmax_t bytes = 0;
  bool busy = false;  // a segment being written or an event that runs: never deleted
  // Whether deleting it makes room on the filesystem whose free share is kept (an event
  // database on another filesystem does not).
  bool frees_disk = true;
  std::string camera;  // whose it is
};

// A camera's own age limit, over keep_age for what it recorded.
using KeepAgeOf = std::function<std::chrono::hours(const std::string& camera)>;

// What to delete of `kept` (in any order) at `now`, oldest first: whatever ended before
// its camera's keep age (`keep_age_of`, else keep_age), then the oldest until they take keep_size
// together (or, without it, until `disk` has keep_free of its space free; with it, so do those that
// started before free_before).
std::vector<Kept> to_delete(std::vector<Kept> kept, const RetentionLimits& limits, DiskSpace disk,
                            WallClock::time_point now, const KeepAgeOf& keep_age_of = {});

}  // namespace hub
