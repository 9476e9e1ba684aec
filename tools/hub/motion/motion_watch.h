// The hub's motion outlet: every camera's frames through a MotionDetector of its own, on the
// workers that call publish() (never the intake's thread), and each event's start and end told
// to a MotionEvents. Each frame is judged by its camera's thresholds as the CameraBook gives
// them then; a camera whose motion is off is not watched, and an event it had ends. A camera that
// falls silent during an event has it ended `hold` after its last motion frame by a thread of the
// watch's own, which sleeps until the earliest moment a running event could so end (and, with
// none running, until one starts): no wake-up per frame nor a tick.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hub/base/camera_settings.h"
#include "hub/base/clock.h"
#include "hub/base/frame_sink.h"
#include "hub/base/log.h"
#include "hub/base/stoppable_thread.h"
#include "hub/motion/motion_detector.h"
#include "hub/motion/motion_event.h"

namespace hub {

// Says each event's start and end on standard output, then tells each of `next` in turn.
class PrintedMotionEvents : public MotionEvents {
 public:
  explicit PrintedMotionEvents(std::vector<MotionEvents*> next = {}) : next_(std::move(next)) {}
  void started(const MotionEvent& event) override;
  void going_on(const MotionEvent& event) override;
  void ended(const MotionEvent& event) override;

 private:
  template <typename Tell>
  void tell_each(const Tell& tell);

  std::vector<MotionEvents*> next_;
};

class MotionWatch : public FrameSink {
 public:
  // `cameras`, `events` and `clock` must outlive the watch. `clock` puts the frames' times in UTC
  // for the events and says when a silent camera's event has been held long enough to end.
  MotionWatch(const CameraBook& cameras, MotionEvents& events, const Clock& clock = real_clock());
  // Ends the events that run, with the time of their camera's latest frame.
  ~MotionWatch() override;
  MotionWatch(const MotionWatch&) = delete;
  MotionWatch& operator=(const MotionWatch&) = delete;

  void publish(std::shared_ptr<const CameraFrame> frame) override;
  void forget(const std::string& camera_id) override;

  // The cameras with an event running now.
  std::map<std::string, bool> in_motion() const;

 private:
  struct Camera {
    explicit Camera(const CameraSettings& settings)
        : detector(settings.thresholds, settings.areas) {}
    std::mutex mutex;  // one camera's frames come one at a time; the watch's thread checks too
    MotionDetector detector;
    MotionEvent event;            // the running event's
    std::uint32_t run_zones = 0;  // touched by the motion frames in a row before an event
    LogEvery<> global_notice{std::chrono::seconds(10)};  // a change of the whole picture, said
                                                         // at most this often
  };
  std::shared_ptr<Camera> camera(const std::string& id, const CameraSettings& settings);
  // The frame through the camera's detector; whether the watch's thread must look at the
  // holds again (an event started, or its hold changed).
  bool watch_frame(Camera& camera, const std::shared_ptr<const CameraFrame>& frame,
                   const CameraSettings& settings);
  void end(Camera& camera, std::chrono::steady_clock::time_point at);
  // Ends the events held past their hold; returns when the next of those running would end.
  std::optional<std::chrono::steady_clock::time_point> check_silent();

  const CameraBook& cameras_settings_;
  MotionEvents& events_;
  const Clock& clock_;
  mutable std::mutex mutex_;  // guards cameras_, look_again_ and the thread's stop
  std::map<std::string, std::shared_ptr<Camera>> cameras_;
  bool look_again_ = false;
  StoppableThread thread_{mutex_};
};

}  // namespace hub
