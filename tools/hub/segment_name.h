// The names of the hub's recordings under --record DIR: ID/YYYY-MM-DD/HH-MM-SS.mp4, the camera
// and the UTC second of the segment's first frame. Only files of exactly this form are the
// hub's: it lists, serves and deletes no other.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace hub {

using WallClock = std::chrono::system_clock;

struct SegmentName {
  std::string camera;
  WallClock::time_point start;  // whole seconds
};

// "ID/YYYY-MM-DD/HH-MM-SS.mp4" for the camera and the second `start` falls in (UTC).
std::string segment_path(const std::string& camera, WallClock::time_point start);

// The camera and start of a path relative to DIR as segment_path() makes it; nullopt for any
// other text (another form, a date that does not exist, a camera name the hub cannot have,
// "..", a leading or doubled slash).
std::optional<SegmentName> parse_segment_path(std::string_view path);

// An ISO 8601 UTC time as the hub writes it: "2026-12-16T04:13:06Z", or with milliseconds
// ("2026-12-16T04:13:06.250Z") when `milliseconds`.
std::string iso_time(WallClock::time_point time, bool milliseconds = false);
// "YYYY-MM-DDTHH:MM:SS" with an optional fraction and "Z"; nullopt for other text.
std::optional<WallClock::time_point> parse_iso_time(std::string_view text);

}  // namespace hub
