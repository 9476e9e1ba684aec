/*
 * Rasterizes polygons into maps of one byte per pixel, row after row, and combines them into the
 * map of pixels that count for motion.
 */
#include "hub/motion/motion_areas.h"

#include <cstddef>

namespace hub {

std::vector<std::uint8_t> polygon_pixels(const Polygon& polygon, int width, int height) {
  std::vector<std::uint8_t> inside(
      static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0);
  const std::size_t corners = polygon.size();
  if (corners < 3) return inside;
  for (int y = 0; y < height; ++y) {
    const double cy = y + 0.5;
    // Where the row through the pixels' centres crosses the edges: each crossing to its right
    // flips a pixel in or out.
    std::vector<double> crossings;
    for (std::size_t i = 0; i < corners; ++i) {
      const PicturePoint& a = polygon[i];
      const PicturePoint& b = polygon[(i + 1) % corners];
      // Skips edges that lie wholly on one side of the row, horizontal ones included, so the
      // division below is never by zero.
      if ((a.y <= cy) == (b.y <= cy)) continue;
      // For [[0, 0], [40, 0], [40, 30]] and row 14 (cy 14.5) the crossings are 40 and 19.33:
      // pixels 19 to 39 have one crossing to their right and are inside.
      crossings.push_back(a.x + (cy - a.y) * (b.x - a.x) / (b.y - a.y));
    }
    std::uint8_t* row =
        inside.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
    for (int x = 0; x < width; ++x) {
      const double cx = x + 0.5;
      bool in = false;
      for (const double crossing : crossings)
        if (crossing > cx) in = !in;
      row[x] = in ? 1 : 0;
    }
  }
  return inside;
}

AreaMaps area_maps(const MotionAreas& areas, int width, int height) {
  const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  AreaMaps maps;
  // Starts from nothing only when zones exist to add pixels; otherwise the whole picture counts.
  maps.counted.assign(pixels, areas.zones_only && !areas.zones.empty() ? 0 : 1);
  for (const MotionZone& zone : areas.zones) {
    maps.zones.push_back(polygon_pixels(zone.outline, width, height));
    if (areas.zones_only)
      for (std::size_t i = 0; i < pixels; ++i) maps.counted[i] |= maps.zones.back()[i];
  }
  // Masks come last, so they win where they overlap a zone; the zones' own maps keep those pixels.
  for (const Polygon& mask : areas.masks) {
    const std::vector<std::uint8_t> masked = polygon_pixels(mask, width, height);
    for (std::size_t i = 0; i < pixels; ++i)
      if (masked[i]) maps.counted[i] = 0;
  }
  return maps;
}

}  // namespace hub
