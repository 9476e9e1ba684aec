// The hub's motion detector on scripted scenes, frame by frame with their times: a square that
// moves over a still background makes one event with the right start and end; a still picture,
// slight noise and a whole-picture brightness step make none.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "hub/motion/motion_detector.h"
#include "support/scenes.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;
using Clock = hub::MotionDetector::Clock;

constexpr auto kFrameTime = 33ms;

struct Event {
  Clock::time_point start, end;
};

struct Outcome {
  std::vector<Event> events;
  int global_frames = 0;
};

// Feeds frames 0..count-1 of `scene` at kFrameTime apart, from `t0`.
Outcome run(const hub::MotionSettings& settings, const std::function<Frame(int)>& scene, int count,
            Clock::time_point t0) {
  hub::MotionDetector detector(settings);
  Outcome result;
  for (int i = 0; i < count; ++i) {
    const Frame frame = scene(i);
    const auto step =
        detector.take(frame.data(), wire::FRAME_COLS, wire::FRAME_ROWS, t0 + i * kFrameTime);
    if (step.global) ++result.global_frames;
    if (step.started_at) result.events.push_back({*step.started_at, {}});
    if (step.ended_at) {
      EXPECT_FALSE(result.events.empty());
      if (!result.events.empty()) result.events.back().end = *step.ended_at;
    }
  }
  return result;
}

TEST(HubMotionDetector, AMovingSquareMakesOneEventFromItsFirstFrameToHoldAfterItsLast) {
  hub::MotionSettings settings;  // the defaults: 1 %, 3 frames in a row, 5 s
  const Clock::time_point t0{};
  // The square moves from frame 30 to 120 (3 s); 8 s of frames after it.
  const Outcome result = run(
      settings, [](int i) { return moving_square_scene(i, 30, 120); }, 120 + 240, t0);
  ASSERT_EQ(result.events.size(), 1u);
  EXPECT_EQ(result.events[0].start, t0 + 30 * kFrameTime);
  EXPECT_EQ(result.events[0].end, t0 + 119 * kFrameTime + settings.hold);
  EXPECT_EQ(result.global_frames, 0);
}

TEST(HubMotionDetector, StillNoisyAndBrighterPicturesMakeNoEvent) {
  const struct {
    const char* scene;
    std::function<Frame(int)> frame;
    int global_frames;
  } cases[] = {
      {"still", [](int) { return still_scene(); }, 0},
      {"slight noise", [](int i) { return noisy_scene(i); }, 0},
      {"a light switched on", [](int i) { return brightness_step_scene(i, 60); }, 1},
  };
  for (const auto& c : cases) {
    const Outcome result = run({}, c.frame, 300, Clock::time_point{});
    EXPECT_TRUE(result.events.empty()) << c.scene;
    EXPECT_EQ(result.global_frames, c.global_frames) << c.scene;
  }
}

TEST(HubMotionDetector, TheSettingsDecideWhatIsMotion) {
  // The square covers 400 of 19200 pixels (2 %) and differs by far more than any level here.
  const struct {
    hub::MotionSettings settings;
    std::size_t events;
  } cases[] = {
      {{1.0, 24, 3, 1000ms}, 1},
      {{3.0, 24, 3, 1000ms}, 0},    // more area than the square's
      {{1.0, 24, 100, 1000ms}, 0},  // more frames in a row than it moves
      {{1.0, 24, 90, 1000ms}, 1},
  };
  for (const auto& c : cases) {
    const Outcome result =
        run(c.settings, [](int i) { return moving_square_scene(i, 10, 100); }, 150, {});
    EXPECT_EQ(result.events.size(), c.events)
        << c.settings.area_percent << " % for " << c.settings.frames << " frames";
  }
}

TEST(HubMotionDetector, ACameraThatFallsSilentHasItsEventEndedHoldAfterItsLastMotion) {
  hub::MotionDetector detector({1.0, 24, 3, 2000ms});
  const Clock::time_point t0{};
  for (int i = 0; i < 40; ++i) {
    const Frame frame = moving_square_scene(i, 10, 1000);
    detector.take(frame.data(), wire::FRAME_COLS, wire::FRAME_ROWS, t0 + i * kFrameTime);
  }
  ASSERT_TRUE(detector.in_event());
  EXPECT_FALSE(detector.end_if_held(t0 + 39 * kFrameTime + 1999ms));
  EXPECT_EQ(detector.end_if_held(t0 + 39 * kFrameTime + 2500ms), t0 + 39 * kFrameTime + 2000ms);
  EXPECT_FALSE(detector.in_event());
}

TEST(HubMotionDetector, BrightnessWeighsTheChannelsAsBt601) {
  const struct {
    std::uint16_t word;
    int brightness;
  } cases[] = {{0x0000, 0},   {0xffff, 255}, {0xf800, 77},
               {0x07e0, 149}, {0x001f, 29},  {0x8410, 130}};
  for (const auto& c : cases) {
    const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(c.word & 0xff),
                                   static_cast<std::uint8_t>(c.word >> 8)};
    std::uint8_t out = 0;
    hub::rgb565_brightness(bytes, 1, &out);
    EXPECT_EQ(out, c.brightness) << std::hex << c.word;
  }
}

}  // namespace
