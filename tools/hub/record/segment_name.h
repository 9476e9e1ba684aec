// The names of the hub's recordings under --record DIR: ID/YYYY-MM-DD/HH-MM-SS.mp4, the camera
// and the UTC second of the segment's first frame. Only files of exactly this form are the
// hub's: it lists, serves and deletes no other.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "hub/base/iso_time.h"

namespace hub {

struct SegmentName {
  std::string camera;
  WallClock::time_point start;  // whole seconds
};

// "ID/YYYY-MM-DD/HH-MM-SS.mp4" for the camera and the second `start` falls in (UTC).
std::string segment_path(const std::string& camera, WallClock::time_point start);

// The camera and start of a path relative to DIR as segment_path() makes it; nullopt for any
// other text (another form, a date that does not exist or lies outside the hub's times, a camera
// name the hub cannot have, "..", a leading or doubled slash).
std::optional<SegmentName> parse_segment_path(std::string_view path);

}  // namespace hub
