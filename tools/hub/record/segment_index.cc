/*
 * Keeps the list of segments in a map sorted by relative path, ID/day/time.mp4, and keeps it in
 * step with the files on disk. scan() fills it from the folder, while opened(), extended() and
 * completed() follow a segment as it is written, in that order: the latter two do nothing for a
 * path not in the map. Readers get copies, so a result may be out of date but is never changed
 * under them. mutex_ guards the map alone and is not held while the disk is read or files are
 * deleted.
 */
#include "hub/record/segment_index.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/tool_error.h"

namespace hub {

namespace fs = std::filesystem;

void SegmentIndex::scan() {
  std::map<std::string, Segment> found;
  std::error_code ec;
  // Three levels, each entry checked by its name: ID, YYYY-MM-DD, HH-MM-SS.mp4.
  for (fs::directory_iterator camera(folder_, ec), end; !ec && camera != end;
       camera.increment(ec)) {
    if (!camera->is_directory(ec) || camera->is_symlink(ec)) continue;
    // Each level has its own error code, so an unreadable camera or day folder is passed over and
    // the scan goes on. Only a failure at the top level throws.
    std::error_code day_ec;
    for (fs::directory_iterator day(camera->path(), day_ec); !day_ec && day != end;
         day.increment(day_ec)) {
      if (!day->is_directory(day_ec) || day->is_symlink(day_ec)) continue;
      std::error_code file_ec;
      for (fs::directory_iterator file(day->path(), file_ec); !file_ec && file != end;
           file.increment(file_ec)) {
        const std::string path = camera->path().filename().string() + "/" +
                                 day->path().filename().string() + "/" +
                                 file->path().filename().string();
        const auto name = parse_segment_path(path);
        struct stat status {};
        if (!name || ::lstat(file->path().c_str(), &status) != 0 || !S_ISREG(status.st_mode))
          continue;
        const auto written = WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(
            std::chrono::seconds(status.st_mtim.tv_sec) +
            std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
        // The last write stands for the end, as the name holds only the start. With a start of
        // 10:00:00 and a file time of 09:59:58, the end becomes 10:00:00, so it never precedes the
        // start.
        found[path] = Segment{path,
                              name->camera,
                              name->start,
                              std::max(name->start, written),
                              static_cast<std::uintmax_t>(status.st_size),
                              false};
      }
    }
  }
  if (ec) throw tool::SystemError("reading " + folder_, ec.message());
  // The map is locked only after the walk. An entry already there wins: it may be a segment being
  // written, which the scan's copy would mark as finished.
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [path, segment] : found)
    if (segments_.count(path) == 0) segments_[path] = std::move(segment);
}

void SegmentIndex::opened(const std::string& path, const std::string& camera,
                          WallClock::time_point start) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The end begins at the start and the size at 0 until extended() and completed() set them.
  segments_[path] = Segment{path, camera, start, start, 0, true};
}

void SegmentIndex::extended(const std::string& path, WallClock::time_point end) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = segments_.find(path);
  // The end only moves forward, so a late call with an earlier time changes nothing.
  if (found != segments_.end()) found->second.end = std::max(found->second.end, end);
}

void SegmentIndex::completed(const std::string& path, std::uintmax_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = segments_.find(path);
  if (found == segments_.end()) return;
  found->second.bytes = bytes;
  found->second.writing = false;
}

void SegmentIndex::removed(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  segments_.erase(path);
}

std::vector<Segment> SegmentIndex::between(const std::string& camera, WallClock::time_point from,
                                           WallClock::time_point to) const {
  std::vector<Segment> result;
  std::lock_guard<std::mutex> lock(mutex_);
  // The slash keeps "cam1" from matching the paths of "cam10".
  const std::string prefix = camera + "/";
  // Paths sort by day and time, so the result is in order of start. A segment that ends exactly at
  // `from` is included; one that starts exactly at `to` is not.
  for (auto it = segments_.lower_bound(prefix);
       it != segments_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
    if (it->second.start < to && it->second.end >= from) result.push_back(it->second);
  return result;
}

std::optional<Segment> SegmentIndex::find(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = segments_.find(path);
  if (found == segments_.end()) return std::nullopt;
  return found->second;
}

std::vector<Segment> SegmentIndex::oldest_first() const {
  std::vector<Segment> result;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [path, segment] : segments_) result.push_back(segment);
  }
  // Path order groups by camera, so sorting by start is needed to mix them. It runs on the copy,
  // after the lock is let go, and equal starts stay in path order.
  std::stable_sort(result.begin(), result.end(),
                   [](const Segment& a, const Segment& b) { return a.start < b.start; });
  return result;
}

bool delete_segment(SegmentIndex& index, const std::string& path, std::string& error) {
  const std::string file = index.file(path);
  // A file that is already gone counts as deleted, so its entry still goes. After any other
  // failure the entry stays, and the deletion can be tried again.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    error = "unlink of " + file + " failed: " + std::strerror(errno);
    return false;
  }
  index.removed(path);
  // The day's folder, then the camera's, once empty (rmdir refuses one that is not).
  const std::string day = file.substr(0, file.rfind('/'));
  // The camera's folder is tried only once the day's is gone, since until then it cannot be empty.
  if (::rmdir(day.c_str()) == 0) ::rmdir(day.substr(0, day.rfind('/')).c_str());
  return true;
}

}  // namespace hub
