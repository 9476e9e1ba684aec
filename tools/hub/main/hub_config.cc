/*
 * Turns a YAML file into a HubConfigFile. The text is parsed whole, then read_hub_config() walks
 * the top-level keys: what stands under `cameras` goes through read_camera(), which converts and
 * range-checks each value, while every other key is kept as plain text with its line. Both levels
 * pass their keys through a SeenKeys of their own, and a last pass compares the cameras'
 * addresses. The first error ends the reading with a tool::UsageError, so a caller gets a complete
 * file or none.
 */
#include "hub/main/hub_config.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "common/ipv4_text.h"
#include "common/tool_error.h"
#include "hub/motion/areas_text.h"

namespace hub {
namespace {

// yaml-cpp counts lines from 0, editors and the error messages from 1.
int line_of(const YAML::Node& node) { return node.Mark().line + 1; }

// Keys seen in one mapping, so that a key given twice (which YAML's parser takes, the later one
// winning) is an error at its second line.
class SeenKeys {
 public:
  // try_emplace() leaves an entry that exists alone, so `first` still holds the line of the first
  // occurrence when the second one is refused. Keys are compared as written.
  void add(const std::string& path, const YAML::Node& key) {
    const auto [first, added] = lines_.try_emplace(key.Scalar(), line_of(key));
    if (!added)
      throw tool::UsageError(
          config_error(path, line_of(key), key.Scalar(),
                       "given twice (first on line " + std::to_string(first->second) + ")"));
  }

 private:
  std::map<std::string, int> lines_;
};

// Reads one camera key's value; throws UsageError in the file's one-line form.
class SectionReader {
 public:
  // `path` and `value` are held by reference, so both must outlive the reader; read_camera() makes
  // one per key, for the length of a single call.
  SectionReader(const std::string& path, const YAML::Node& key, const YAML::Node& value)
      : path_(path), key_(key.Scalar()), line_(line_of(key)), value_(value) {}

  [[noreturn]] void fail(const std::string& why) const {
    throw tool::UsageError(config_error(path_, line_, key_, why));
  }

  std::string text() const {
    if (!value_.IsScalar()) fail("expected a value, not a " + kind());
    return value_.Scalar();
  }

  bool yes_no() const {
    // Called for its check alone: a list or a section is refused with its kind named, before the
    // conversion is tried.
    text();
    bool result = false;
    if (!YAML::convert<bool>::decode(value_, result)) fail("expected true or false");
    return result;
  }

  int whole(int low, int high) const {
    const std::string value = text();
    int result = 0;
    if (!YAML::convert<int>::decode(value_, result))
      fail("expected a whole number, got \"" + value + "\"");
    // Both ends are allowed: with 1 to 254, 254 passes and 255 is refused.
    if (result < low || result > high)
      fail(value + " is out of range (" + std::to_string(low) + " to " + std::to_string(high) +
           ")");
    return result;
  }

  // The areas' readers, their errors said at this key's line.
  std::vector<Polygon> polygons() const { return areas(read_masks); }
  std::vector<MotionZone> zones() const { return areas(read_zones); }

  double real(double low, double high) const {
    const std::string value = text();
    double result = 0;
    // YAML can write infinity and not-a-number (.inf, .nan). The latter would slip through the
    // range check below, as every comparison with it is false.
    if (!YAML::convert<double>::decode(value_, result) || !std::isfinite(result))
      fail("expected a number, got \"" + value + "\"");
    if (result < low || result > high) {
      // A stream prints the limits short, "0 to 100", where std::to_string() would give "0.000000
      // to 100.000000".
      std::ostringstream range;
      range << low << " to " << high;
      fail(value + " is out of range (" + range.str() + ")");
    }
    return result;
  }

 private:
  // `Result` is deduced from the reader passed in. fail() does not return, so the catch needs no
  // value; exceptions other than AreasError pass through.
  template <typename Result>
  Result areas(Result (*read)(const YAML::Node&)) const {
    try {
      return read(value_);
    } catch (const AreasError& e) {
      fail(e.what());
    }
  }

  // Asked only once the value is known not to be a scalar, so what is neither list nor section is
  // a key with nothing after it.
  std::string kind() const {
    return value_.IsSequence() ? "list" : value_.IsMap() ? "section" : "null";
  }

  const std::string& path_;
  std::string key_;
  int line_;
  const YAML::Node& value_;
};

CameraSection read_camera(const std::string& path, const YAML::Node& key, const YAML::Node& body) {
  CameraSection camera;
  camera.line = line_of(key);
  const std::string id = key.Scalar();
  if (!body.IsMap())
    throw tool::UsageError(config_error(
        path, camera.line, id, "expected the camera's section (name:, record:, motion:...)"));
  // A section's key is either the camera's address or, when it does not parse as IPv4, its name.
  // The other of the two then comes from inside the section.
  const auto address = tool::parse_ipv4(id);
  if (!address) {
    camera.name = id;
    camera.name_line = camera.line;
  }
  using Read = std::function<void(const SectionReader&)>;
  // One reader per key allowed in a section, each storing into `camera` by reference. A new camera
  // key is added here; one that is missing is refused as unknown.
  const std::map<std::string, Read> keys = {
      {"address",
       [&](const SectionReader& r) {
         if (address) r.fail("the section's key is the address already");
         const auto given = tool::parse_ipv4(r.text());
         if (!given) r.fail("\"" + r.text() + "\" is not an IPv4 address");
         camera.address = *given;
       }},
      {"name",
       [&](const SectionReader& r) {
         if (!address) r.fail("the section's key is the name already");
         camera.name = r.text();
       }},
      {"record", [&](const SectionReader& r) { camera.record = r.yes_no(); }},
      {"keep-days", [&](const SectionReader& r) { camera.keep_days = r.whole(1, 36500); }},
      {"motion", [&](const SectionReader& r) { camera.motion = r.yes_no(); }},
      {"motion-area", [&](const SectionReader& r) { camera.motion_area = r.real(0, 100); }},
      {"motion-level", [&](const SectionReader& r) { camera.motion_level = r.whole(1, 254); }},
      {"motion-frames", [&](const SectionReader& r) { camera.motion_frames = r.whole(1, 1000); }},
      {"motion-hold", [&](const SectionReader& r) { camera.motion_hold = r.real(0, 3600); }},
      {"pre-roll", [&](const SectionReader& r) { camera.pre_roll = r.real(0, 60); }},
      {"mqtt", [&](const SectionReader& r) { camera.mqtt = r.yes_no(); }},
      {"masks", [&](const SectionReader& r) { camera.masks = r.polygons(); }},
      {"zones", [&](const SectionReader& r) { camera.zones = r.zones(); }},
      {"zones-only", [&](const SectionReader& r) { camera.zones_only = r.yes_no(); }},
  };
  bool has_address = address.has_value();
  SeenKeys seen;
  for (const auto& item : body) {
    const std::string name = item.first.Scalar();
    seen.add(path, item.first);
    const auto read = keys.find(name);
    if (read == keys.end())
      throw tool::UsageError(config_error(path, line_of(item.first), name,
                                          "unknown key in camera " + id + "'s section"));
    if (name == "name") camera.name_line = line_of(item.first);
    // Set before the value is read, which is harmless: an address that does not parse throws and
    // `camera` is dropped.
    if (name == "address") has_address = true;
    read->second(SectionReader(path, item.first, item.second));
  }
  // Checked after the loop because the keys may come in any order, zones-only before zones
  // included. An empty list of zones counts as none.
  if (camera.zones_only.value_or(false) && (!camera.zones || camera.zones->empty()))
    throw tool::UsageError(
        config_error(path, camera.line, id, "zones-only: true needs the camera's zones (zones:)"));
  if (address) camera.address = *address;
  if (!has_address)
    throw tool::UsageError(config_error(path, camera.line, id,
                                        "a camera keyed by its name needs its address: "
                                        "address: A.B.C.D"));
  return camera;
}

}  // namespace

// For example "hub.yaml:12: pre-roll: 90 is out of range (0 to 60)".
std::string config_error(const std::string& path, int line, const std::string& key,
                         const std::string& why) {
  return path + ":" + std::to_string(line) + ": " + key + ": " + why;
}

HubConfigFile read_hub_config(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw tool::UsageError("--config: cannot read " + path + ": " + std::strerror(errno));
  HubConfigFile file;
  // Set ahead of the early return, so that an empty file still carries its path.
  file.path = path;
  YAML::Node root;
  try {
    root = YAML::Load(in);
  } catch (const YAML::ParserException& e) {
    throw tool::UsageError(path + ":" + std::to_string(e.mark.line + 1) + ": " + e.msg);
  }
  if (root.IsNull()) return file;  // empty, or comments only
  SeenKeys seen;
  if (!root.IsMap())
    throw tool::UsageError(path + ":" + std::to_string(line_of(root)) +
                           ": expected keys and their values (port: 2015, cameras: ...)");
  for (const auto& item : root) {
    if (!item.first.IsScalar())
      throw tool::UsageError(path + ":" + std::to_string(line_of(item.first)) +
                             ": a key must be a name");
    seen.add(path, item.first);
    const std::string key = item.first.Scalar();
    const int line = line_of(item.first);
    if (key == "cameras") {
      // `cameras:` with nothing under it is allowed and means no sections.
      if (item.second.IsNull()) continue;
      if (!item.second.IsMap())
        throw tool::UsageError(
            config_error(path, line, key, "expected a section per camera, keyed by its address"));
      for (const auto& camera : item.second) {
        if (!camera.first.IsScalar())
          throw tool::UsageError(path + ":" + std::to_string(line_of(camera.first)) +
                                 ": a camera's key must be its address or its name");
        file.cameras.push_back(read_camera(path, camera.first, camera.second));
      }
      continue;
    }
    // Whether the value was written as a list is kept too, since `key: a` and `key: [a]` give the
    // same values. An empty list gives an option without values.
    ConfigOption option{key, {}, item.second.IsSequence(), line};
    if (item.second.IsScalar()) {
      option.values.push_back(item.second.Scalar());
    } else if (item.second.IsSequence()) {
      for (const auto& value : item.second) {
        // Lists hold plain values only; a nested list, a section or an empty entry is refused at
        // its own line.
        if (!value.IsScalar())
          throw tool::UsageError(config_error(path, line_of(value), key, "expected a value"));
        option.values.push_back(value.Scalar());
      }
    } else {
      throw tool::UsageError(config_error(path, line, key, "expected a value"));
    }
    file.options.push_back(std::move(option));
  }
  for (std::size_t i = 0; i < file.cameras.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (file.cameras[i].address == file.cameras[j].address)
        throw tool::UsageError(config_error(
            path, file.cameras[i].line, "cameras",
            "a second section for the address of line " + std::to_string(file.cameras[j].line)));
  return file;
}

}  // namespace hub
