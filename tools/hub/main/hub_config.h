// frame-hub's configuration file (--config FILE, YAML): the hub-wide options under the command
// line's names without their dashes, and `cameras:`, a section per camera keyed by its IPv4
// address, or by its name with the address in `address:`. What is wrong in a file is said as one
// line, "FILE:LINE: KEY: why", in a tool::UsageError (status 2).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hub/base/camera_settings.h"

namespace hub {

// One hub-wide option as the file gives it: its values as text, for the command line's parser.
struct ConfigOption {
  std::string key;  // the option's name without "--"
  std::vector<std::string> values;
  bool list = false;  // given as a YAML sequence
  int line = 0;       // from 1

  bool operator==(const ConfigOption& other) const {
    return key == other.key && values == other.values;
  }
};

// One camera's section: what it sets, the rest as the hub-wide options say.
struct CameraSection {
  std::uint32_t address = 0;  // IPv4, host order
  int line = 0;
  std::optional<std::string> name;
  int name_line = 0;
  std::optional<bool> record, motion, mqtt;
  std::optional<int> keep_days, motion_level, motion_frames;
  std::optional<double> motion_area, motion_hold, pre_roll;  // hold and pre-roll in seconds
  std::optional<std::vector<Polygon>> masks;
  std::optional<std::vector<MotionZone>> zones;
  std::optional<bool> zones_only;
};

struct HubConfigFile {
  std::string path;
  std::vector<ConfigOption> options;  // in the file's order
  std::vector<CameraSection> cameras;
};

// Reads and checks the file's form and its cameras' sections; the hub-wide options' values are
// the command line's parser's to check. An unreadable file, YAML that does not parse, an
// unknown key, a value of the wrong type or out of range: tool::UsageError, one line.
HubConfigFile read_hub_config(const std::string& path);

// "FILE:LINE: KEY: why", the one line of every error in the file.
std::string config_error(const std::string& path, int line, const std::string& key,
                         const std::string& why);

}  // namespace hub
