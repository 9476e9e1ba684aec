/*
 * Feeds each camera's frames to that camera's own MotionDetector and turns the steps it returns
 * into started, going_on and ended calls. publish() runs watch_frame() under the camera's mutex,
 * while the watch's thread ends the events of cameras that sent nothing for the length of their
 * hold. mutex_ guards the map of cameras and the wake-up flag, each Camera's mutex its detector
 * and event; the code here lets go of one before it takes the other. PrintedMotionEvents prints
 * starts and ends and hands every call on to further outlets.
 */
#include "hub/motion/motion_watch.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "hub/base/iso_time.h"
#include "hub/base/log.h"
#include "hub/base/wall_time.h"
#include "wire/wire_format.h"

namespace hub {
namespace {

// Adds the names of the zones whose bits `touched` holds to `names`, keeping the areas' order.
void add_zones(std::vector<std::string>& names, std::uint32_t touched, const MotionAreas& areas) {
  if (touched == 0) return;
  std::vector<std::string> merged;
  for (std::size_t i = 0; i < areas.zones.size(); ++i) {
    const std::string& name = areas.zones[i].name;
    // Bit i stands for zone i, so 5 means zones 0 and 2. Shifting a 32-bit value by 32 or more is
    // undefined, hence the bound.
    const bool now = i < 32 && (touched >> i & 1u) != 0;
    // Names from earlier frames are merged in the areas' order: with areas gate, door and names
    // {door}, a touch of bit 0 gives {gate, door}.
    if (now || std::find(names.begin(), names.end(), name) != names.end()) merged.push_back(name);
  }
  // A zone touched before the areas changed keeps its place at the end.
  for (const std::string& name : names)
    if (std::find(merged.begin(), merged.end(), name) == merged.end()) merged.push_back(name);
  names = std::move(merged);
}

}  // namespace

// One outlet that fails (a database on a full disk) keeps neither the others nor the camera's
// detection from going on; it says why (an EventNotKept in its own words).
template <typename Tell>
void PrintedMotionEvents::tell_each(const Tell& tell) {
  for (MotionEvents* next : next_) {
    try {
      tell(*next);
    } catch (const EventNotKept& e) {
      // This handler has to stand before the one for std::exception, which is a base of
      // EventNotKept and would otherwise catch it first.
      log_error("motion", "%s", e.what());
    } catch (const std::exception& e) {
      log_error("motion", "a motion event is not kept: %s", e.what());
    }
  }
}

void PrintedMotionEvents::started(const MotionEvent& event) {
  std::printf("frame-hub: camera %s: motion from %s\n", event.camera.c_str(),
              iso_time(event.start, true).c_str());
  // Standard output is buffered in blocks when it goes to a pipe or file; without the flush the
  // line could show up much later.
  std::fflush(stdout);
  tell_each([&event](MotionEvents& next) { next.started(event); });
}

void PrintedMotionEvents::going_on(const MotionEvent& event) {
  tell_each([&event](MotionEvents& next) { next.going_on(event); });
}

void PrintedMotionEvents::ended(const MotionEvent& event) {
  std::printf("frame-hub: camera %s: motion from %s to %s, at most %.1f%% of the picture\n",
              event.camera.c_str(), iso_time(event.start, true).c_str(),
              iso_time(event.end, true).c_str(), event.peak * 100);
  std::fflush(stdout);
  tell_each([&event](MotionEvents& next) { next.ended(event); });
}

MotionWatch::MotionWatch(const CameraBook& cameras, MotionEvents& events, const Clock& clock)
    : cameras_settings_(cameras), events_(events), clock_(clock) {
  thread_.start([this] {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<std::chrono::steady_clock::time_point> next;
    // Until the earliest moment a running event would end by its hold (its camera's motion
    // frames move it on, so the check may find it later still), or until an event starts or a
    // hold changes; with no event running, until one starts.
    for (;;) {
      thread_.wait_until(lock, clock_, next, [this] { return look_again_; });
      if (thread_.stopping()) return;
      // Cleared before the lock is let go, so that an event starting during the check sets it
      // again and the next wait returns at once.
      look_again_ = false;
      // check_silent() locks mutex_ itself, and a std::mutex must not be locked twice by one
      // thread.
      lock.unlock();
      next = check_silent();
      lock.lock();
    }
  });
}

MotionWatch::~MotionWatch() {
  // The thread is stopped first, so that no check ends the same events meanwhile. Each event left
  // goes out with the end that watch_frame() last gave it.
  thread_.stop();
  for (const auto& [id, camera] : cameras_) {
    std::lock_guard<std::mutex> lock(camera->mutex);
    if (camera->detector.in_event()) events_.ended(camera->event);
  }
}

// Finds or makes the camera's state. The settings matter only when it is made; watch_frame()
// brings later changes in. The shared pointer keeps the state alive for a caller even if forget()
// drops it from the map meanwhile.
std::shared_ptr<MotionWatch::Camera> MotionWatch::camera(const std::string& id,
                                                         const CameraSettings& settings) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& slot = cameras_[id];
  if (!slot) slot = std::make_shared<Camera>(settings);
  return slot;
}

void MotionWatch::publish(std::shared_ptr<const CameraFrame> frame) {
  const CameraSettings settings = cameras_settings_.of(frame->camera_id);
  if (!settings.motion) {
    // Turned off: what it was watching is let go, its event ended at this frame.
    forget(frame->camera_id);
    return;
  }
  const std::shared_ptr<Camera> watched = camera(frame->camera_id, settings);
  if (!watch_frame(*watched, frame, settings)) return;
  {
    // Set under the mutex the thread waits with, so the change cannot slip in between its look at
    // the flag and its sleep.
    std::lock_guard<std::mutex> lock(mutex_);
    look_again_ = true;
  }
  thread_.wake();
}

bool MotionWatch::watch_frame(Camera& c, const std::shared_ptr<const CameraFrame>& frame,
                              const CameraSettings& settings) {
  std::lock_guard<std::mutex> lock(c.mutex);
  bool hold_changed = false;
  if (c.detector.settings() != settings.thresholds) {
    // Compared before set_settings() overwrites the old hold. Were a hold cut from 30 s to 5 s
    // unnoticed, the thread would sleep on to the old moment.
    hold_changed = c.detector.in_event() && c.detector.settings().hold != settings.thresholds.hold;
    c.detector.set_settings(settings.thresholds);
  }
  // Set only on a difference, because set_areas() throws the pixel maps away and the next take()
  // has to make them again.
  if (c.detector.areas() != settings.areas) c.detector.set_areas(settings.areas);
  const MotionDetector::Step step =
      c.detector.take(frame->rgb565.data(), wire::FRAME_COLS, wire::FRAME_ROWS, frame->completed);
  if (step.global && c.global_notice.allow(frame->completed)) {
    std::printf(
        "frame-hub: camera %s: a change over %.0f%% of the picture (the light, the exposure) is "
        "not taken for motion\n",
        frame->camera_id.c_str(), step.changed * 100);
    std::fflush(stdout);
  }
  if (step.ended_at) {
    // A step never carries both an end and a start: the detector ends events on frames without
    // motion and starts them on frames with it.
    c.event.end = wall_time_of(*step.ended_at, clock_);
    events_.ended(c.event);
  }
  if (step.started_at) {
    c.event =
        MotionEvent{frame->camera_id, wall_time_of(*step.started_at, clock_), {}, 0, nullptr, {}};
  }
  // Gathers zones over the whole run of motion frames, so that a starting event also names those
  // touched before it: bits 1, 2 and 0 in three frames give 3, zones 0 and 1. A frame without
  // motion clears them.
  c.run_zones = step.motion ? c.run_zones | step.zones : 0;
  if (!c.detector.in_event()) return false;
  add_zones(c.event.zones, c.run_zones, settings.areas);
  c.event.end = wall_time_of(frame->completed, clock_);
  // A global change (the light) is no motion, and no event's peak either.
  if (step.motion && (step.changed > c.event.peak || !c.event.peak_frame)) {
    // The peak is sought from the frame that started the event onwards; the earlier frames of its
    // run do not count towards it.
    c.event.peak = std::max(c.event.peak, step.changed);
    c.event.peak_frame = frame;
  }
  if (step.started_at)
    events_.started(c.event);
  else
    events_.going_on(c.event);
  // Further motion needs no wake-up, as it only moves the end later. With a hold of 10 s and
  // motion at 0 s and 4 s, the thread wakes at 10 s, finds 14 s and sleeps again.
  return step.started_at || hold_changed;
}

// The caller must hold the camera's mutex. The end told is the last motion frame's time plus the
// hold, however late the check comes.
void MotionWatch::end(Camera& camera, std::chrono::steady_clock::time_point at) {
  if (const auto ended = camera.detector.end_if_held(at)) {
    camera.event.end = wall_time_of(*ended, clock_);
    events_.ended(camera.event);
  }
}

std::optional<std::chrono::steady_clock::time_point> MotionWatch::check_silent() {
  std::vector<std::shared_ptr<Camera>> cameras;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The pointers are copied so that the outlets are called without mutex_, and a slow one does
    // not hold up the other cameras' frames.
    for (const auto& [id, camera] : cameras_) cameras.push_back(camera);
  }
  const auto now = clock_.steady();
  std::optional<std::chrono::steady_clock::time_point> next;
  for (const auto& camera : cameras) {
    std::lock_guard<std::mutex> lock(camera->mutex);
    end(*camera, now);
    // Asked after end(), so an event just ended gives nothing here and only running ones set the
    // next wake-up.
    const auto held = camera->detector.held_until();
    if (held && (!next || *held < *next)) next = held;
  }
  return next;
}

void MotionWatch::forget(const std::string& camera_id) {
  // Declared ahead of the camera's lock below, so that the lock is released before the last
  // pointer can destroy the mutex it holds.
  std::shared_ptr<Camera> gone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = cameras_.find(camera_id);
    if (found == cameras_.end()) return;
    gone = std::move(found->second);
    // Once erased, the camera's next frame starts with a new detector and background. The lock
    // below then waits for a frame still being watched.
    cameras_.erase(found);
  }
  std::lock_guard<std::mutex> lock(gone->mutex);
  if (gone->detector.in_event()) events_.ended(gone->event);
}

// Lists every watched camera, with false for those without an event. The cameras are asked one
// after another, so the answers need not be of the same instant.
std::map<std::string, bool> MotionWatch::in_motion() const {
  std::map<std::string, std::shared_ptr<Camera>> cameras;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cameras = cameras_;
  }
  std::map<std::string, bool> result;
  for (const auto& [id, camera] : cameras) {
    std::lock_guard<std::mutex> lock(camera->mutex);
    result[id] = camera->detector.in_event();
  }
  return result;
}

}  // namespace hub
