// What the recorder deletes to keep within --keep-days and --keep-size (or, without
// --keep-size, a free share of the filesystem): the oldest segments of all cameras first, never
// one being written, and only segments in the index (files of the hub's naming).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "hub/segment_index.h"

namespace hub {

struct RetentionLimits {
  std::chrono::hours keep_age{24 * 7};
  // Bytes the segments may take together; 0: keep `keep_free` of the filesystem free instead.
  std::uintmax_t keep_size = 0;
  double keep_free = 0.05;
};

// The filesystem's figures, as statvfs gives them to an ordinary user.
struct DiskSpace {
  std::uintmax_t total = 0;
  std::uintmax_t available = 0;
};

// The paths to delete, oldest first, of `segments` (oldest first) at `now`.
std::vector<std::string> segments_to_delete(const std::vector<Segment>& segments,
                                            const RetentionLimits& limits, DiskSpace disk,
                                            WallClock::time_point now);

// The space of the filesystem that holds `folder`; throws tool::SystemError naming statvfs.
DiskSpace disk_space(const std::string& folder);

// Deletes a segment's file and the day's and camera's folders it leaves empty, and drops it from
// the index. False (with `error` set) when the file could not be deleted.
bool delete_segment(SegmentIndex& index, const std::string& path, std::string& error);

}  // namespace hub
