/*
 * Turns YAML nodes into masks and zones, and those back into JSON or YAML text. parse_areas_json()
 * loads the text and hands the tree to read_areas(), which passes the values on to read_masks()
 * and read_zones(); both take their outlines from read_polygon(). The first thing wrong throws
 * AreasError, so a caller gets a complete set of areas or none. The two writers check nothing
 * themselves and rely on areas that keep the readers' rules.
 */
#include "hub/motion/areas_text.h"

#include <set>

#include <yaml-cpp/depthguard.h>

#include "common/datagram.h"
#include "hub/base/camera_name.h"
#include "wire/wire_format.h"

namespace hub {
namespace {

// yaml-cpp counts lines from 0: a node on the third line has mark 2 and gives 3.
int line_of(const YAML::Node& node) { return node.Mark().line + 1; }

Polygon read_polygon(const YAML::Node& value) {
  if (!value.IsSequence() || value.size() < 3 || value.size() > MotionAreas::kMaxPoints)
    throw AreasError(line_of(value),
                     "expected a polygon: 3 to " + std::to_string(MotionAreas::kMaxPoints) +
                         " points [X, Y] of the picture, such as [[0, 0], [40, 0], [40, 30]]");
  Polygon points;
  for (const auto& point : value) {
    int x = 0, y = 0;
    // The sequence and its size are tested before the indexing, so both elements exist when they
    // are decoded. Text that is not wholly an integer, such as 1.5, fails to decode.
    if (!point.IsSequence() || point.size() != 2 || !point[0].IsScalar() || !point[1].IsScalar() ||
        !YAML::convert<int>::decode(point[0], x) || !YAML::convert<int>::decode(point[1], y))
      throw AreasError(line_of(point), "expected a point [X, Y] of whole numbers, at line " +
                                           std::to_string(line_of(point)));
    // Both upper bounds are themselves allowed: a point is a corner on the grid between pixels,
    // not a pixel, so an outline needs X = FRAME_COLS to take in the last column.
    if (x < 0 || x > wire::FRAME_COLS || y < 0 || y > wire::FRAME_ROWS)
      throw AreasError(line_of(point), "the point [" + std::to_string(x) + ", " +
                                           std::to_string(y) + "] is outside the picture (X 0 to " +
                                           std::to_string(wire::FRAME_COLS) + ", Y 0 to " +
                                           std::to_string(wire::FRAME_ROWS) + ")");
    points.push_back({x, y});
  }
  return points;
}

// Appends the outline in a form that JSON and YAML both read, so both writers share it: three
// corners give [[0, 0], [40, 0], [40, 30]].
void put_polygon(std::string& out, const Polygon& polygon) {
  out += '[';
  for (std::size_t i = 0; i < polygon.size(); ++i)
    out += (i ? ", [" : "[") + std::to_string(polygon[i].x) + ", " + std::to_string(polygon[i].y) +
           "]";
  out += ']';
}

}  // namespace

// An empty list is valid and means no masks; a key with no value is null, not a sequence, and is
// refused.
std::vector<Polygon> read_masks(const YAML::Node& value) {
  if (!value.IsSequence() || value.size() > MotionAreas::kMaxPolygons)
    throw AreasError(line_of(value), "expected a list of at most " +
                                         std::to_string(MotionAreas::kMaxPolygons) + " polygons");
  std::vector<Polygon> result;
  for (const auto& item : value) result.push_back(read_polygon(item));
  return result;
}

std::vector<MotionZone> read_zones(const YAML::Node& value) {
  if (!value.IsMap() || value.size() > MotionAreas::kMaxPolygons)
    throw AreasError(line_of(value), "expected at most " +
                                         std::to_string(MotionAreas::kMaxPolygons) +
                                         " zones, each a name and its polygon");
  std::vector<MotionZone> result;
  for (const auto& item : value) {
    const std::string name = item.first.IsScalar() ? item.first.Scalar() : "";
    if (!valid_camera_name(name))
      throw AreasError(line_of(item.first),
                       "\"" + name + "\" is not a zone's name (1 to 32 of A-Z a-z 0-9 . _ -)");
    // yaml-cpp keeps both entries of a repeated key, so a duplicate has to be found here. The scan
    // stays short because kMaxPolygons bounds the list.
    for (const MotionZone& other : result)
      if (other.name == name)
        throw AreasError(line_of(item.first), "two zones are named \"" + name + "\"");
    result.push_back({name, read_polygon(item.second)});
  }
  return result;
}

MotionAreas parse_areas_json(const std::string& text) {
  YAML::Node top;
  // DeepRecursion derives from YAML::Exception, so its handler has to stand first or the general
  // one would take it. The message uses msg, which lacks the position that what() adds, as the
  // line travels separately.
  try {
    top = YAML::Load(text);
  } catch (const YAML::DeepRecursion& e) {
    throw AreasError(e.mark.line + 1, "not the areas' JSON: nested too deeply");
  } catch (const YAML::Exception& e) {
    throw AreasError(e.mark.line + 1, "not JSON: " + e.msg);
  }
  return read_areas(top);
}

// Also called for each camera's value in the drawn areas' file, so those objects need braces too.
// Empty text loads as a null node and fails the map test.
MotionAreas read_areas(const YAML::Node& top) {
  // YAML reads more than JSON: the page's body is one object in JSON's braces.
  if (!top.IsMap() || top.Style() != YAML::EmitterStyle::Flow)
    throw AreasError(1, "expected one JSON object {\"masks\": [...], \"zones\": {...}}");
  MotionAreas areas;
  std::set<std::string> seen;
  for (const auto& item : top) {
    const std::string key = item.first.IsScalar() ? item.first.Scalar() : "";
    // Without this check a second "masks" would silently replace the first. A key that is no
    // scalar becomes "" and ends as an unknown key.
    if (!seen.insert(key).second) throw AreasError(line_of(item.first), key + " given twice");
    if (key == "masks") {
      areas.masks = read_masks(item.second);
    } else if (key == "zones") {
      areas.zones = read_zones(item.second);
    } else if (key == "zones-only") {
      // The text itself is compared, because yaml-cpp's own conversion to bool would also take
      // words such as yes and on.
      if (!item.second.IsScalar() ||
          (item.second.Scalar() != "true" && item.second.Scalar() != "false"))
        throw AreasError(line_of(item.second), "zones-only: expected true or false");
      areas.zones_only = item.second.Scalar() == "true";
    } else {
      throw AreasError(line_of(item.first),
                       "unknown key \"" + key + "\" (masks, zones and zones-only are known)");
    }
  }
  // Tested after the loop, since zones-only may come before zones in the object. area_maps()
  // counts the whole picture when there is no zone, the opposite of what the flag asks for.
  if (areas.zones_only && areas.zones.empty()) throw AreasError(1, "zones-only: true needs zones");
  return areas;
}

// Writes all three keys even when they are empty, so the text states the full set and read_areas()
// can take it back.
std::string areas_json(const MotionAreas& areas) {
  std::string out = "{\"masks\":[";
  for (std::size_t i = 0; i < areas.masks.size(); ++i) {
    if (i) out += ',';
    put_polygon(out, areas.masks[i]);
  }
  out += "],\"zones\":{";
  // Zones' names are a camera name's characters: nothing in them needs escaping.
  for (std::size_t i = 0; i < areas.zones.size(); ++i) {
    out += (i ? ",\"" : "\"") + areas.zones[i].name + "\":";
    put_polygon(out, areas.zones[i].outline);
  }
  return out + "},\"zones-only\":" + (areas.zones_only ? "true" : "false") + "}";
}

std::string areas_yaml(std::uint32_t address, const MotionAreas& areas) {
  std::string out = "cameras:\n  " + capture::address_text(address) + ":\n";
  // Nothing after the colon would read as null, which read_masks() refuses; hence the explicit []
  // here and, for the same reason, {} for the zones.
  out += areas.masks.empty() ? "    masks: []\n" : "    masks:\n";
  for (const Polygon& mask : areas.masks) {
    out += "      - ";
    put_polygon(out, mask);
    out += '\n';
  }
  out += areas.zones.empty() ? "    zones: {}\n" : "    zones:\n";
  for (const MotionZone& zone : areas.zones) {
    out += "      " + zone.name + ": ";
    put_polygon(out, zone.outline);
    out += '\n';
  }
  return out + "    zones-only: " + (areas.zones_only ? "true" : "false") + "\n";
}

}  // namespace hub
