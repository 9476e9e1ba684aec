// Motion in one camera's frames: each frame's brightness is compared with a background that
// adapts slowly, and the share of the picture that changed decides. Pure logic fed one frame at
// a time with its time, so that it is tested and measured without a hub.
//
// A frame is a motion frame when more than `area_percent` of its pixels differ from the
// background by more than `level` (of 255 brightness steps). An event starts with `frames`
// motion frames in a row (its start is the first of them) and ends `hold` after the last motion
// frame. A change over more than kGlobalShare of the picture is the light or the camera's
// exposure, not motion: it counts as no motion, and the background is taken afresh from it.
//
// A pixel inside one of the camera's masks never counts as changed, nor, for a camera that
// raises events for its zones only, one outside every zone (MotionAreas); the background adapts
// there all the same. A motion frame touches each zone inside which more than `area_percent`
// of the picture's pixels changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "hub/base/camera_settings.h"
#include "hub/motion/motion_areas.h"

namespace hub {

class MotionDetector {
 public:
  using Clock = std::chrono::steady_clock;
  // A change over this share of the picture is a global one.
  static constexpr double kGlobalShare = 0.6;
  // Each frame moves the background by 1/2^kAdaptShift of its difference to the frame: at 30
  // frames a second it follows a slow change in about a second. A pixel that differs by more
  // than the level moves by 1/2^kChangedAdaptShift only, so that what passes leaves no trail,
  // and what comes to rest becomes background in about 15 s.
  static constexpr int kAdaptShift = 5;
  static constexpr int kChangedAdaptShift = 8;

  explicit MotionDetector(MotionSettings settings, MotionAreas areas = {});

  struct Step {
    double changed = 0;   // the share of the picture that changed, 0..1
    bool motion = false;  // a motion frame
    bool global = false;  // a global change, ignored
    // Of a motion frame: the zones (bit i: the areas' zone i) where more than `area_percent` of
    // the picture's pixels changed.
    std::uint32_t zones = 0;
    // An event started with this frame, at `started_at` (the first of its motion frames).
    std::optional<Clock::time_point> started_at;
    // The event ended at this frame (none came within `hold`), at `ended_at`, the last
    // motion frame's time plus `hold`.
    std::optional<Clock::time_point> ended_at;
  };

  // Takes one frame: `rgb565` holds width*height RGB565 words, low byte first. The first
  // frame, and a frame of another size, only sets the background.
  Step take(const std::uint8_t* rgb565, int width, int height, Clock::time_point at);
  // Ends an event once `hold` passed without a frame (a camera that fell silent): `ended_at`
  // as take() says it; none when no event runs or it still holds.
  std::optional<Clock::time_point> end_if_held(Clock::time_point now);

  bool in_event() const { return in_event_; }
  // While an event runs: the moment end_if_held() ends it unless a motion frame comes first.
  std::optional<Clock::time_point> held_until() const {
    if (!in_event_) return std::nullopt;
    return last_motion_ + settings_.hold;
  }

  // New thresholds from the next frame on; the background and a running event are kept.
  void set_settings(MotionSettings settings) { settings_ = settings; }
  const MotionSettings& settings() const { return settings_; }
  // New masks and zones from the next frame on.
  void set_areas(MotionAreas areas);
  const MotionAreas& areas() const { return areas_; }

 private:
  // The frame's brightness as the background, at once.
  void set_background(const std::uint8_t* rgb565, std::size_t pixels);

  MotionSettings settings_;
  MotionAreas areas_;
  AreaMaps maps_;                          // areas_ at the frames' size; made at the next frame
  std::vector<std::uint8_t> changed_map_;  // the latest frame's counted changes, 1 a pixel
  int width_ = 0, height_ = 0;
  std::vector<std::uint16_t> background_;  // brightness in 1/256 steps
  int run_ = 0;                            // motion frames in a row
  Clock::time_point run_start_{};
  Clock::time_point last_motion_{};
  bool in_event_ = false;
};

// The brightness (0..255) of each RGB565 word, low byte first, as ITU-R BT.601 weighs red,
// green and blue (to within one step).
void rgb565_brightness(const std::uint8_t* rgb565, std::size_t pixels, std::uint8_t* out);

}  // namespace hub
