#include "hub/retention.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/tool_error.h"

namespace hub {

std::vector<std::string> segments_to_delete(const std::vector<Segment>& segments,
                                            const RetentionLimits& limits, DiskSpace disk,
                                            WallClock::time_point now) {
  std::uintmax_t used = 0;
  for (const Segment& segment : segments) used += segment.bytes;
  const auto wanted_free =
      static_cast<std::uintmax_t>(limits.keep_free * static_cast<double>(disk.total));
  std::vector<std::string> doomed;
  for (const Segment& segment : segments) {
    if (segment.writing) continue;
    const bool too_old = segment.end < now - limits.keep_age;
    const bool too_much =
        limits.keep_size != 0 ? used > limits.keep_size : disk.available < wanted_free;
    if (!too_old && !too_much) continue;
    doomed.push_back(segment.path);
    used -= segment.bytes;
    disk.available += segment.bytes;
  }
  return doomed;
}

DiskSpace disk_space(const std::string& folder) {
  struct statvfs figures {};
  if (::statvfs(folder.c_str(), &figures) != 0)
    throw tool::SystemError("statvfs of " + folder, std::strerror(errno));
  return {static_cast<std::uintmax_t>(figures.f_blocks) * figures.f_frsize,
          static_cast<std::uintmax_t>(figures.f_bavail) * figures.f_frsize};
}

bool delete_segment(SegmentIndex& index, const std::string& path, std::string& error) {
  const std::string file = index.file(path);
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
