// The masks and zones drawn on the page, kept in a small JSON file so that they outlive a
// restart and a kill -9 (each change written whole to a new file, synced, then renamed over the
// old one), and laid over the configuration's areas in the CameraBook: a camera's drawn set
// replaces its section's `masks:`, `zones:` and `zones-only:` whole.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "hub/base/camera_settings.h"

namespace hub {

class DrawnAreas {
 public:
  // Cameras the file holds at most: each a few kB at most, the file stays small.
  static constexpr std::size_t kMaxCameras = 256;

  // Reads `path` (none yet: no camera has drawn areas) and lays what it holds over `book`,
  // logging each camera whose areas it replaces. A file that cannot be read is logged, and its
  // areas not used, but it is left as it is until the next change. An empty `path` keeps
  // nothing: put() is refused.
  DrawnAreas(std::string path, CameraBook& book);

  const std::string& path() const { return path_; }
  const CameraBook& book() const { return book_; }
  // Keeps the camera's areas, then applies them. Throws std::runtime_error when they cannot be
  // kept (no file, a full disk, kMaxCameras reached): then nothing changed.
  void put(std::uint32_t address, const MotionAreas& areas);

 private:
  void write(const std::map<std::uint32_t, MotionAreas>& all) const;

  const std::string path_;
  CameraBook& book_;
  mutable std::mutex mutex_;  // one change at a time, in the file and the book alike
  std::map<std::uint32_t, MotionAreas> areas_;
};

}  // namespace hub
