/*
 * Chooses which recordings have to go and deletes them one at a time. to_delete touches no file:
 * it works on its own copies of the list and of the disk figures, which disk_space reads.
 * delete_segment then removes one file, its index entry and the folders left empty.
 */
#include "hub/retention.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/tool_error.h"

namespace hub {

std::vector<Kept> to_delete(std::vector<Kept> kept, const RetentionLimits& limits, DiskSpace disk,
                            WallClock::time_point now) {
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Kept& a, const Kept& b) { return a.start < b.start; });
  std::uintmax_t used = 0;
  // Busy items count too, so idle ones make room for them.
  for (const Kept& item : kept) used += item.bytes;
  const auto wanted_free =
      static_cast<std::uintmax_t>(limits.keep_free * static_cast<double>(disk.total));
  std::vector<Kept> doomed;
  // Each choice updates the totals the next is judged by: with keep_size 100 and three idle items
  // of 50, the oldest goes, and 100 is no longer over the limit.
  for (Kept& item : kept) {
    if (item.busy) continue;
    const bool too_old = item.end < now - limits.keep_age;
    const bool too_big = limits.keep_size != 0 && used > limits.keep_size;
    // With a size limit set, a full disk costs only items started before free_before.
    const bool too_full = (limits.keep_size == 0 || item.start < limits.free_before) &&
                          item.frees_disk && disk.available < wanted_free;
    // Deleting an empty item gains no room, so only age removes it.
    const bool too_much = item.bytes > 0 && (too_big || too_full);
    if (!too_old && !too_much) continue;
    used -= item.bytes;
    if (item.frees_disk) disk.available += item.bytes;
    doomed.push_back(std::move(item));
  }
  return doomed;
}

DiskSpace disk_space(const std::string& folder) {
  struct statvfs figures {};
  if (::statvfs(folder.c_str(), &figures) != 0)
    throw tool::SystemError("statvfs of " + folder, std::strerror(errno));
  // Widened before multiplying, so that a narrower field type cannot overflow.
  return {static_cast<std::uintmax_t>(figures.f_blocks) * figures.f_frsize,
          static_cast<std::uintmax_t>(figures.f_bavail) * figures.f_frsize};
}

bool delete_segment(SegmentIndex& index, const std::string& path, std::string& error) {
  const std::string file = index.file(path);
  // A file already gone counts as deleted; after another failure the index keeps its entry.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    error = "unlink of " + file + " failed: " + std::strerror(errno);
    return false;
  }
  index.removed(path);
  // The day's folder, then the camera's, once empty (rmdir refuses one that is not).
  const std::string day = file.substr(0, file.rfind('/'));
  if (::rmdir(day.c_str()) == 0) ::rmdir(day.substr(0, day.rfind('/')).c_str());
  return true;
}

}  // namespace hub
