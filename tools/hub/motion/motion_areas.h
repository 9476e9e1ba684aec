// A camera's masks and zones as maps of its picture's pixels, for the detector to weigh each
// pixel's change by: made once when the areas change, never per frame.
#pragma once

#include <cstdint>
#include <vector>

#include "hub/base/camera_settings.h"

namespace hub {

// 1 for each pixel of a width x height picture whose centre lies inside `polygon` (the even-odd
// rule: a polygon that crosses itself leaves out what it wraps twice), else 0; row by row.
std::vector<std::uint8_t> polygon_pixels(const Polygon& polygon, int width, int height);

struct AreaMaps {
  // 1 where a change counts: outside every mask, and with zones_only inside a zone.
  std::vector<std::uint8_t> counted;
  std::vector<std::vector<std::uint8_t>> zones;  // each zone's pixels, in the areas' order
};

AreaMaps area_maps(const MotionAreas& areas, int width, int height);

}  // namespace hub
