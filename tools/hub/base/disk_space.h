// How much room a filesystem has, for the recorder (whether a segment may start) and retention
// (what to delete to keep a share of it free).
#pragma once

#include <cstdint>
#include <string>

namespace hub {

// The filesystem's figures, as statvfs gives them to an ordinary user.
struct DiskSpace {
  std::uintmax_t total = 0;
  std::uintmax_t available = 0;
};

// The space of the filesystem that holds `folder`; throws tool::SystemError naming statvfs.
DiskSpace disk_space(const std::string& folder);

}  // namespace hub
