// What is recorded under --record DIR: every segment file of the hub's naming (segment_name.h),
// found there at start and kept up to date by the recorder, for the web server's lists and files
// and for retention. Safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hub/record/segment_name.h"

namespace hub {

struct Segment {
  std::string path;  // relative to the folder, as segment_path() makes it
  std::string camera;
  WallClock::time_point start;
  // The last frame's time while it is written; for a segment found at start, when its file was
  // last written (a segment cut by a crash ends at its last fragment).
  WallClock::time_point end;
  std::uintmax_t bytes = 0;  // when it was completed or found; 0 while it is written
  bool writing = false;
};

class SegmentIndex {
 public:
  explicit SegmentIndex(std::string folder) : folder_(std::move(folder)) {}

  const std::string& folder() const { return folder_; }
  // The folder's path of a segment.
  std::string file(const std::string& path) const { return folder_ + "/" + path; }

  // Lists every file of the hub's naming under the folder (nothing else is looked at, and links
  // are not followed). Throws tool::SystemError when the folder cannot be read.
  void scan();

  // The recorder's account of a segment it writes.
  void opened(const std::string& path, const std::string& camera, WallClock::time_point start);
  void extended(const std::string& path, WallClock::time_point end);
  void completed(const std::string& path, std::uintmax_t bytes);
  void removed(const std::string& path);

  // The camera's segments that overlap [from, to), oldest first.
  std::vector<Segment> between(const std::string& camera, WallClock::time_point from,
                               WallClock::time_point to) const;
  std::optional<Segment> find(const std::string& path) const;
  // Every segment, oldest first whatever its camera.
  std::vector<Segment> oldest_first() const;

 private:
  const std::string folder_;
  mutable std::mutex mutex_;
  std::map<std::string, Segment> segments_;  // by path: by camera, then in time
};

// Deletes a segment's file and the day's and camera's folders it leaves empty, and drops it from
// the index. False (with `error` set) when the file could not be deleted.
bool delete_segment(SegmentIndex& index, const std::string& path, std::string& error);

}  // namespace hub
