#include "hub/motion/motion_detector.h"

#include <algorithm>
#include <utility>

#include "hub/motion/motion_areas.h"

namespace hub {

namespace {

// A word's brightness, 0..255: BT.601's weights (77, 150, 29 of 256) scaled to the 5- and 6-bit
// channels, so that the sum fits 16 bits and the loops below run on 16-bit lanes.
inline std::uint16_t brightness_of(const std::uint8_t* word) {
  const auto value = static_cast<std::uint16_t>(word[0] | (word[1] << 8));
  const auto r5 = static_cast<std::uint16_t>(value >> 11);
  const auto g6 = static_cast<std::uint16_t>((value >> 5) & 63u);
  const auto b5 = static_cast<std::uint16_t>(value & 31u);
  return static_cast<std::uint16_t>((r5 * 633u + g6 * 607u + b5 * 239u + 128u) >> 8);
}

// One pass on 16-bit lanes, which the compiler turns into vector instructions (AVX2 where the
// processor has it): the pixels that differ by more than `level` where `counted` is 1 (each
// marked in `changed`), and the background moved towards the frame everywhere, by 1/32 of the
// difference, or 1/256 where the pixel differs.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
std::size_t
compare_and_adapt(const std::uint8_t* __restrict rgb565, std::uint16_t* __restrict background,
                  const std::uint8_t* __restrict counted, std::uint8_t* __restrict changed_map,
                  std::size_t pixels, std::uint16_t level) {
  constexpr int kFast = MotionDetector::kAdaptShift, kSlow = MotionDetector::kChangedAdaptShift;
  std::size_t changed = 0;
  // Counted in 16 bits a block at a time, so that the count takes lanes as narrow as the rest.
  constexpr std::size_t kBlock = 4096;
  for (std::size_t block = 0; block < pixels; block += kBlock) {
    const std::size_t end = std::min(pixels, block + kBlock);
    std::uint16_t in_block = 0;
    for (std::size_t i = block; i < end; ++i) {
      const std::uint16_t now = brightness_of(rgb565 + 2 * i);
      const std::uint16_t was = background[i];
      const auto old = static_cast<std::uint16_t>(was >> 8);
      const auto difference = static_cast<std::uint16_t>(now > old ? now - old : old - now);
      const bool differs = difference > level;
      const auto counts = static_cast<std::uint8_t>(differs & counted[i]);
      changed_map[i] = counts;
      in_block = static_cast<std::uint16_t>(in_block + counts);
      const auto fast = static_cast<std::uint16_t>(was - (was >> kFast) + (now << (8 - kFast)));
      const auto slow = static_cast<std::uint16_t>(was - (was >> kSlow) + (now << (8 - kSlow)));
      background[i] = differs ? slow : fast;
    }
    changed += in_block;
  }
  return changed;
}

}  // namespace

void rgb565_brightness(const std::uint8_t* rgb565, std::size_t pixels, std::uint8_t* out) {
  for (std::size_t i = 0; i < pixels; ++i)
    out[i] = static_cast<std::uint8_t>(brightness_of(rgb565 + 2 * i));
}

MotionDetector::MotionDetector(MotionSettings settings, MotionAreas areas)
    : settings_(settings), areas_(std::move(areas)) {}

void MotionDetector::set_areas(MotionAreas areas) {
  areas_ = std::move(areas);
  maps_ = {};
}

MotionDetector::Step MotionDetector::take(const std::uint8_t* rgb565, int width, int height,
                                          Clock::time_point at) {
  Step step;
  const auto pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  std::uint16_t* background = background_.data();
  if (width != width_ || height != height_) {
    width_ = width;
    height_ = height;
    background_.assign(pixels, 0);
    background = background_.data();
    set_background(rgb565, pixels);
    maps_ = {};
    run_ = 0;
    return step;
  }
  if (maps_.counted.size() != pixels) {
    maps_ = area_maps(areas_, width, height);
    changed_map_.assign(pixels, 0);
  }
  const std::size_t changed =
      compare_and_adapt(rgb565, background, maps_.counted.data(), changed_map_.data(), pixels,
                        static_cast<std::uint16_t>(settings_.level));
  step.changed = pixels == 0 ? 0 : static_cast<double>(changed) / static_cast<double>(pixels);
  if (step.changed > kGlobalShare) {
    step.global = true;
    set_background(rgb565, pixels);
  }
  step.motion = !step.global && step.changed * 100 > settings_.area_percent;
  if (step.motion)
    for (std::size_t zone = 0; zone < maps_.zones.size(); ++zone) {
      const std::uint8_t* in_zone = maps_.zones[zone].data();
      std::size_t inside = 0;
      for (std::size_t i = 0; i < pixels; ++i) inside += changed_map_[i] & in_zone[i];
      if (static_cast<double>(inside) * 100 > settings_.area_percent * static_cast<double>(pixels))
        step.zones |= std::uint32_t{1} << zone;
    }

  if (step.motion) {
    if (run_ == 0) run_start_ = at;
    ++run_;
    if (in_event_) last_motion_ = at;
    if (!in_event_ && run_ >= settings_.frames) {
      in_event_ = true;
      last_motion_ = at;
      step.started_at = run_start_;
    }
  } else {
    run_ = 0;
    step.ended_at = end_if_held(at);
  }
  return step;
}

void MotionDetector::set_background(const std::uint8_t* rgb565, std::size_t pixels) {
  for (std::size_t i = 0; i < pixels; ++i)
    background_[i] = static_cast<std::uint16_t>(brightness_of(rgb565 + 2 * i) << 8);
}

std::optional<MotionDetector::Clock::time_point> MotionDetector::end_if_held(
    Clock::time_point now) {
  if (!in_event_ || now - last_motion_ < settings_.hold) return std::nullopt;
  in_event_ = false;
  // The silence broke the run of motion frames: the camera's next event starts with the next
  // run, not with the one before the silence.
  run_ = 0;
  return last_motion_ + settings_.hold;
}

}  // namespace hub
