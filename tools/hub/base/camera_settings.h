// What each camera is set to: its name, whether it is recorded and for how long it is kept, its
// motion thresholds, and whether Home Assistant hears of it. The hub-wide options give every
// camera's defaults; a camera's own section of the configuration file (--config) overrides them
// for that camera. The parts that act per camera (the intake's names, the motion watch, the
// recorder, the clips' pre-roll, retention, MQTT) look a camera up here at the moment they act,
// so that a file read again on SIGHUP reaches them without a restart.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace hub {

struct MotionSettings {
  double area_percent = 1.0;             // --motion-area
  int level = 24;                        // --motion-level
  int frames = 3;                        // --motion-frames
  std::chrono::milliseconds hold{5000};  // --motion-hold

  bool operator==(const MotionSettings& other) const {
    return area_percent == other.area_percent && level == other.level && frames == other.frames &&
           hold == other.hold;
  }
  bool operator!=(const MotionSettings& other) const { return !(*this == other); }
};

// A point of a camera's own picture, in its pixels (0,0 the top left corner, 160,120 the bottom
// right one), whatever the hub's --scale.
struct PicturePoint {
  int x = 0, y = 0;
  bool operator==(const PicturePoint& other) const { return x == other.x && y == other.y; }
};
using Polygon = std::vector<PicturePoint>;

// A named part of the picture: an event says which zones its motion touched.
struct MotionZone {
  std::string name;
  Polygon outline;
  bool operator==(const MotionZone& other) const {
    return name == other.name && outline == other.outline;
  }
};

// Where in a camera's picture motion counts: never inside a mask; with `zones_only`, only
// inside its zones.
struct MotionAreas {
  static constexpr std::size_t kMaxPolygons = 32;  // masks, and zones, a camera may have
  static constexpr std::size_t kMaxPoints = 64;    // points of a polygon

  std::vector<Polygon> masks;
  std::vector<MotionZone> zones;
  bool zones_only = false;

  bool operator==(const MotionAreas& other) const {
    return masks == other.masks && zones == other.zones && zones_only == other.zones_only;
  }
  bool operator!=(const MotionAreas& other) const { return !(*this == other); }
};

struct CameraSettings {
  std::string name;                          // empty: the camera goes by its dotted address
  bool record = true;                        // recorded while the hub records (--record)
  std::chrono::hours keep_age{24 * 7};       // its recordings and events kept this long
  bool motion = true;                        // watched for motion
  MotionSettings thresholds;                 // what counts as motion in it
  MotionAreas areas;                         // and where
  std::chrono::milliseconds pre_roll{5000};  // its events' clips start this much earlier
  bool mqtt = true;                          // announced to Home Assistant (with --mqtt)
};

// Every camera's settings: `others` for a camera without a section of its own.
struct CameraTable {
  CameraSettings others;
  std::map<std::uint32_t, CameraSettings> by_address;  // IPv4, host order
};

// The cameras' settings as the hub runs with them, read from any thread; replaced whole when
// the configuration is read again, so that a reader sees either the old table or the new one.
class CameraBook {
 public:
  explicit CameraBook(CameraTable table = {});

  // The camera at this IPv4 address (host order).
  CameraSettings at(std::uint32_t address) const;
  // The camera with this id (its name, else its dotted address). An id the table does not name
  // (a camera renamed since its frame was made) gets `others`.
  CameraSettings of(const std::string& camera_id) const;

  // The configuration's table; the areas drawn on the page stay over it.
  void replace(CameraTable table);
  // The areas drawn on the page for the camera at `address`, in place of those the table gives
  // it (its section's, or the hub-wide none), whatever table comes later.
  void draw(std::uint32_t address, MotionAreas areas);
  std::shared_ptr<const CameraTable> table() const;

 private:
  void publish();  // under mutex_

  mutable std::mutex mutex_;
  CameraTable given_;
  std::map<std::uint32_t, MotionAreas> drawn_;
  std::shared_ptr<const CameraTable> table_;
};

}  // namespace hub
