// A camera's recordings from one time to another as one MP4, made from its segments:
// - a clip, joined without encoding again: it starts at the last key frame at or before the
//   range's start (at most a second early, as the recorder makes a key frame a second) and keeps
//   every frame's time, so a pause of the camera stays a pause and a missing segment a jump;
// - a time-lapse, decoded and encoded again: one frame in every `speed`, each shown `speed` times
//   sooner than it came.
#pragma once

#include <optional>
#include <string>

#include "hub/segment_index.h"

namespace hub {

// The MP4's bytes (fragmented, H.264); nullopt when nothing is recorded in the range. Throw
// std::runtime_error when a segment cannot be read or the MP4 not made.
std::optional<std::string> make_clip(const SegmentIndex& index, const std::string& camera,
                                     WallClock::time_point from, WallClock::time_point to);
std::optional<std::string> make_timelapse(const SegmentIndex& index, const std::string& camera,
                                          WallClock::time_point from, WallClock::time_point to,
                                          int speed);

}  // namespace hub
