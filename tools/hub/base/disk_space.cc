/*
 * Asks statvfs about a folder's filesystem and turns its block counts into bytes.
 */
#include "hub/base/disk_space.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

#include "common/tool_error.h"

namespace hub {

DiskSpace disk_space(const std::string& folder) {
  struct statvfs figures {};
  if (::statvfs(folder.c_str(), &figures) != 0)
    throw tool::SystemError("statvfs of " + folder, std::strerror(errno));
  // Widened before multiplying, so a narrower block count cannot overflow; f_bavail leaves out the
  // blocks reserved for root.
  return {static_cast<std::uintmax_t>(figures.f_blocks) * figures.f_frsize,
          static_cast<std::uintmax_t>(figures.f_bavail) * figures.f_frsize};
}

}  // namespace hub
