/*
 * Checks camera names against a fixed ASCII set and derives Home Assistant ids from them.
 */
#include "hub/base/camera_name.h"

#include <algorithm>

namespace hub {

bool valid_camera_name(const std::string& name) {
  if (name.empty() || name.size() > 32 || name == "." || name == "..") return false;
  for (const char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string home_assistant_id(const std::string& camera) {
  std::string id = "frame_hub_" + camera;
  // This cannot be reversed: "yard.1" and "yard_1" both become "frame_hub_yard_1".
  std::replace(id.begin(), id.end(), '.', '_');
  return id;
}

}  // namespace hub
