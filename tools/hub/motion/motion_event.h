// A motion event, as the detector's watch tells it (motion_watch.h) to those who keep it, clip it
// and tell other systems of it.
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "hub/base/frame_sink.h"

namespace hub {

struct MotionEvent {
  std::string camera;
  std::chrono::system_clock::time_point start{};
  // The end once known; while the event runs, the latest frame seen.
  std::chrono::system_clock::time_point end{};
  double peak = 0;  // the largest share of the picture changed, 0..1
  // The frame with the most change.
  std::shared_ptr<const CameraFrame> peak_frame;
  // The names of the camera's zones its motion touched so far, in the camera's order of them.
  std::vector<std::string> zones;
};

// What an outlet throws when it could not keep part of an event: what() is a whole line's words,
// naming the camera, the event and the cause.
struct EventNotKept : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Who learns of events: called on the workers (or the watch's thread), one camera's calls in
// order. Must not block for long.
class MotionEvents {
 public:
  virtual ~MotionEvents() = default;
  virtual void started(const MotionEvent& event) = 0;
  // Each frame during the event, with the event as it stands.
  virtual void going_on(const MotionEvent& event) = 0;
  virtual void ended(const MotionEvent& event) = 0;
};

}  // namespace hub
