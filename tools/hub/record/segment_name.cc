/*
 * Builds a segment's relative path from its camera and start, and reads such a path back. The
 * reader counts from the end, where the tail has a fixed width, so the camera is whatever comes
 * before it.
 */
#include "hub/record/segment_name.h"

#include <algorithm>

#include "hub/base/camera_name.h"

namespace hub {

std::string segment_path(const std::string& camera, WallClock::time_point start) {
  // "2026-12-16T04:13:06Z" to "/2026-12-16/04-13-06.mp4".
  const std::string iso = iso_time(start);
  std::string time = iso.substr(11, 8);
  std::replace(time.begin(), time.end(), ':', '-');
  return camera + "/" + iso.substr(0, 10) + "/" + time + ".mp4";
}

std::optional<SegmentName> parse_segment_path(std::string_view path) {
  constexpr std::string_view kTail = "/YYYY-MM-DD/HH-MM-SS.mp4";
  // The tail takes 24 characters, so a path of 24 or fewer has no camera.
  if (path.size() <= kTail.size()) return {};
  const std::string camera(path.substr(0, path.size() - kTail.size()));
  const std::string_view tail = path.substr(camera.size());
  if (!valid_camera_name(camera) || tail[0] != '/' || tail[11] != '/' || tail.substr(20) != ".mp4")
    return {};
  const auto start = calendar_time(tail.substr(1, 10), '-', tail.substr(12, 8), '-');
  if (!start) return {};
  return SegmentName{camera, *start};
}

}  // namespace hub
