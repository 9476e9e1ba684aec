// A camera's masks and zones as text: read from YAML nodes (the configuration file's `masks:`,
// `zones:` and `zones-only:`, and the page's JSON, which YAML reads as it is), and written as
// JSON for the page and as the configuration file's YAML. Every bound is checked here, so that
// the file and the page take the same areas.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "hub/base/camera_settings.h"

namespace hub {

// What is wrong with an area: `line` (from 1) the YAML node's where it has one.
class AreasError : public std::runtime_error {
 public:
  AreasError(int line, const std::string& why) : std::runtime_error(why), line_(line) {}
  int line() const { return line_; }

 private:
  int line_;
};

// `masks:` a list of at most MotionAreas::kMaxPolygons polygons [[X, Y], ...] of 3 to
// kMaxPoints points inside the picture; `zones:` a mapping of at most kMaxPolygons names (a
// camera name's characters, none twice) to their polygons. Throw AreasError.
std::vector<Polygon> read_masks(const YAML::Node& value);
std::vector<MotionZone> read_zones(const YAML::Node& value);

// One camera's areas as a JSON object: see parse_areas_json(). Throws AreasError.
MotionAreas read_areas(const YAML::Node& object);

// The areas as the page sends them: one JSON object with `masks`, `zones` and `zones-only`
// (each may be left out: none, none, false), nothing else. `zones-only` true needs a zone.
// Throws AreasError.
MotionAreas parse_areas_json(const std::string& text);

// {"masks":[[[X,Y],...],...],"zones":{"NAME":[[X,Y],...]},"zones-only":false}
std::string areas_json(const MotionAreas& areas);

// The camera's section of the configuration file with these areas, to paste into it:
// "cameras:\n  A.B.C.D:\n    masks: ...".
std::string areas_yaml(std::uint32_t address, const MotionAreas& areas);

}  // namespace hub
