#include "hub/base/wall_time.h"

namespace hub {

std::chrono::system_clock::time_point wall_time_of(std::chrono::steady_clock::time_point at) {
  const auto since = std::chrono::steady_clock::now() - at;
  return std::chrono::system_clock::now() -
         std::chrono::duration_cast<std::chrono::system_clock::duration>(since);
}

std::chrono::steady_clock::time_point steady_time_of(std::chrono::system_clock::time_point at) {
  const auto since = std::chrono::system_clock::now() - at;
  return std::chrono::steady_clock::now() -
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(since);
}

}  // namespace hub
