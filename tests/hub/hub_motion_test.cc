// The hub's motion detector on scripted scenes, frame by frame with their times: a square that
// moves over a still background makes one event with the right start and end; a still picture,
// slight noise and a whole-picture brightness step make none. The watch that runs a detector per
// camera, on a clock the test sets: its events' times in UTC, and the end of a silent camera's.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "hub/base/clock.h"
#include "hub/base/iso_time.h"
#include "hub/base/wall_time.h"
#include "hub/motion/motion_areas.h"
#include "hub/motion/motion_detector.h"
#include "hub/motion/motion_watch.h"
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
  // Back after the silence and moving again: a new event, from the first frame of its new run
  // (not from the run before the silence).
  const Clock::time_point back = t0 + 39 * kFrameTime + 3000ms;
  std::optional<Clock::time_point> started;
  for (int i = 40; i < 50 && !started; ++i) {
    const Frame frame = moving_square_scene(i, 10, 1000);
    started =
        detector
            .take(frame.data(), wire::FRAME_COLS, wire::FRAME_ROWS, back + (i - 40) * kFrameTime)
            .started_at;
  }
  EXPECT_EQ(started, std::optional<Clock::time_point>(back));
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

// The events a watch tells, as they are told.
class KeptEvents : public hub::MotionEvents {
 public:
  void started(const hub::MotionEvent& event) override { keep(started_, event); }
  void going_on(const hub::MotionEvent&) override {}
  void ended(const hub::MotionEvent& event) override { keep(ended_, event); }
  std::vector<hub::MotionEvent> started() const { return copy(started_); }
  std::vector<hub::MotionEvent> ended() const { return copy(ended_); }

 private:
  void keep(std::vector<hub::MotionEvent>& to, const hub::MotionEvent& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    to.push_back(event);
  }
  std::vector<hub::MotionEvent> copy(const std::vector<hub::MotionEvent>& from) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return from;
  }
  mutable std::mutex mutex_;
  std::vector<hub::MotionEvent> started_, ended_;
};

// The watch as the hub runs it, on a clock the test sets and moves: its events are in UTC at the
// frames' times, and a camera that falls silent mid-event has it ended by the watch's own thread
// once the clock is `hold` past its last motion, not before, whatever the machine's pace.
// A clock that stands where the test sets it: the steady clock from its zero, the wall clock
// from `wall_origin` alike.
struct SetClock {
  const hub::WallClock::time_point wall_origin = *hub::parse_iso_time("2026-12-31T23:59:59Z");
  const Clock::time_point origin{};
  std::atomic<Clock::rep> steady_ticks{0};
  const hub::Clock clock{[this] { return steady_now(); }, [this] { return wall_of(steady_now()); }};

  Clock::time_point steady_now() const { return origin + Clock::duration(steady_ticks.load()); }
  hub::WallClock::time_point wall_of(Clock::time_point at) const {
    return wall_origin + std::chrono::duration_cast<hub::WallClock::duration>(at - origin);
  }
  void set(Clock::time_point at) { steady_ticks = (at - origin).count(); }
};

// Frame `i` of `scene` to `watch` as camera "door", at its time on `clock`, which moves there.
Clock::time_point show(hub::MotionWatch& watch, SetClock& clock, int i,
                       const std::function<Frame(int)>& scene) {
  auto frame = std::make_shared<hub::CameraFrame>();
  frame->camera_id = "door";
  frame->completed = clock.origin + i * kFrameTime;
  frame->rgb565 = scene(i);
  clock.set(frame->completed);
  watch.publish(frame);
  return frame->completed;
}

// Whether `events` has `count` ended events within 10 s, the watch's thread ending them.
bool ends(const KeptEvents& events, std::size_t count) {
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (events.ended().size() < count && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(10ms);
  return events.ended().size() == count;
}

TEST(HubMotionWatch, EventsAreInUtcAtTheFramesTimesAndASilentCameraIsEndedHoldAfter) {
  SetClock at;
  const auto set = [&](Clock::time_point time) { at.set(time); };
  const auto wall_of = [&](Clock::time_point time) { return at.wall_of(time); };
  const Clock::time_point origin = at.origin;
  KeptEvents events;
  hub::CameraTable cameras;
  cameras.others.thresholds = {1.0, 24, 3, 2000ms};
  const hub::CameraBook book(cameras);
  hub::MotionWatch watch(book, events, at.clock);
  Clock::time_point last{};
  for (int i = 0; i < 40; ++i)
    last = show(watch, at, i, [](int index) { return moving_square_scene(index, 10, 1000); });
  ASSERT_EQ(events.started().size(), 1u);
  // The detector's start: the first frame of its run of --motion-frames changed ones.
  EXPECT_EQ(events.started()[0].start, wall_of(origin + 10 * kFrameTime));
  EXPECT_EQ(events.started()[0].camera, "door");
  // Silent, and a moment short of the hold: the event runs, however many checks pass.
  set(last + 1999ms);
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(events.ended().empty());
  EXPECT_TRUE(watch.in_motion()["door"]);
  // At the hold, it ends there.
  set(last + 2000ms);
  ASSERT_TRUE(ends(events, 1));
  EXPECT_EQ(events.ended()[0].end, wall_of(last + 2000ms));
}

// A light switched on while an event runs is no motion: the event's peak, and the picture kept
// with it, are those of its motion frames, never the light's change of most of the picture.
TEST(HubMotionWatch, AnEventsPeakIsOfItsMotionFramesNotOfALightChangedDuringIt) {
  SetClock at;
  KeptEvents events;
  hub::CameraTable cameras;
  cameras.others.thresholds = {1.0, 24, 3, 1000ms};
  const hub::CameraBook book(cameras);
  hub::MotionWatch watch(book, events, at.clock);
  Clock::time_point last{};
  std::vector<std::shared_ptr<const hub::CameraFrame>> shown;
  for (int i = 0; i < 40; ++i)
    last = show(watch, at, i, [](int index) {
      return index < 30 ? moving_square_scene(index, 10, 30) : brightness_step_scene(index, 30);
    });
  at.set(last + 1000ms);
  ASSERT_TRUE(ends(events, 1));
  const hub::MotionEvent event = events.ended()[0];
  EXPECT_GT(event.peak, 0.0);
  EXPECT_LT(event.peak, hub::MotionDetector::kGlobalShare);
  ASSERT_TRUE(event.peak_frame);
  EXPECT_LT(event.peak_frame->completed, at.origin + 30 * kFrameTime);
}

// On the system's clock the watch's thread sleeps until the moment a running event would end by
// its hold: a hold shortened by the configuration during an event is taken at once, and the
// silent camera's event ends at the new hold, not at the end of the one it had.
TEST(HubMotionWatch, AHoldShortenedDuringAnEventEndsASilentCamerasEventAtTheNewHold) {
  KeptEvents events;
  hub::CameraTable table;
  table.others.thresholds = {1.0, 24, 3, 60s};
  hub::CameraBook book(table);
  hub::MotionWatch watch(book, events);
  const auto show = [&](int i, Clock::time_point at) {
    auto frame = std::make_shared<hub::CameraFrame>();
    frame->camera_id = "door";
    frame->completed = at;
    frame->rgb565 = moving_square_scene(i, 10, 1000);
    watch.publish(frame);
  };
  const auto t0 = Clock::now() - 40 * kFrameTime;
  for (int i = 0; i < 40; ++i) show(i, t0 + i * kFrameTime);
  ASSERT_EQ(events.started().size(), 1u);
  table.others.thresholds.hold = 300ms;
  book.replace(table);
  // The camera's last frame, a motion frame, under the new hold; then it falls silent.
  const auto last = Clock::now();
  show(40, last);
  ASSERT_TRUE(ends(events, 1)) << "still held after 10 s";
  // (Both clocks are read again for the comparison: within a few ms.)
  EXPECT_LT(std::chrono::abs(events.ended()[0].end - hub::wall_time_of(last + 300ms)), 50ms);
}

}  // namespace

namespace {

hub::Polygon box(int left, int top, int right, int bottom) {
  return {{left, top}, {right, top}, {right, bottom}, {left, bottom}};
}

std::size_t count_inside(const hub::Polygon& polygon) {
  const auto pixels = hub::polygon_pixels(polygon, wire::FRAME_COLS, wire::FRAME_ROWS);
  return static_cast<std::size_t>(std::count(pixels.begin(), pixels.end(), 1));
}

// A polygon's pixels are those whose centres it holds, whatever way round it is drawn; a bow tie
// holds its two wings.
TEST(HubMotionAreas, APolygonHoldsThePixelsWhoseCentresAreInside) {
  EXPECT_EQ(count_inside(box(0, 0, 10, 10)), 100u);
  EXPECT_EQ(count_inside({{0, 10}, {10, 10}, {10, 0}, {0, 0}}), 100u);
  EXPECT_EQ(count_inside({{0, 0}, {10, 0}, {0, 10}}), 45u);  // x + y < 9
  EXPECT_EQ(count_inside(box(0, 0, 160, 120)), 19200u);
  // A bow tie crossing itself at 5,10: its two wings of 50 pixels each, not what lies between.
  EXPECT_EQ(count_inside({{0, 0}, {10, 20}, {10, 0}, {0, 20}}), 2u * 50u);
  EXPECT_EQ(count_inside({{0, 0}, {10, 0}}), 0u);  // no area
  const auto pixels = hub::polygon_pixels(box(2, 3, 4, 5), wire::FRAME_COLS, wire::FRAME_ROWS);
  EXPECT_EQ(pixels[3 * 160 + 2], 1);
  EXPECT_EQ(pixels[4 * 160 + 3], 1);
  EXPECT_EQ(pixels[5 * 160 + 3], 0);
  EXPECT_EQ(pixels[3 * 160 + 4], 0);
}

// The events a camera's watch raises for squares moving along `rows` (their tops; each square
// 20x20 crossing the picture from the left), with the names of the zones each touched.
std::vector<std::vector<std::string>> zones_of_events(const hub::MotionAreas& areas,
                                                      const std::vector<int>& rows) {
  KeptEvents events;
  hub::CameraTable table;
  table.others.thresholds = {1.0, 24, 3, 300ms};
  table.others.areas = areas;
  const hub::CameraBook book(table);
  hub::MotionWatch watch(book, events);
  const auto t0 = Clock::now();
  for (int i = 0; i < 90; ++i) {
    auto frame = std::make_shared<hub::CameraFrame>();
    frame->camera_id = "yard";
    frame->completed = t0 + i * kFrameTime;
    frame->rgb565 = moving_squares_scene(i, 10, 45, rows);
    watch.publish(frame);
  }
  std::vector<std::vector<std::string>> zones;
  for (const hub::MotionEvent& event : events.ended()) zones.push_back(event.zones);
  EXPECT_EQ(events.started().size(), zones.size());
  return zones;
}

// Masks: what moves inside one is no motion. Zones: an event names those its motion touched,
// and a camera that raises events for its zones only raises none for motion outside them.
TEST(HubMotionAreas, MasksAreNeverMotionAndAnEventNamesTheZonesItsMotionTouched) {
  using Zones = std::vector<std::vector<std::string>>;
  const hub::MotionZone left{"left", box(0, 40, 80, 80)};
  const hub::MotionZone right{"right", box(80, 40, 160, 80)};
  const hub::MotionZone sky{"sky", box(0, 0, 160, 30)};
  const struct {
    const char* what;
    hub::MotionAreas areas;
    std::vector<int> rows;
    Zones events;
  } cases[] = {
      {"no areas", {}, {50}, {{}}},
      {"the square's row masked", {{box(0, 40, 160, 80)}, {}, false}, {50}, {}},
      {"half the row masked", {{box(80, 0, 160, 120)}, {}, false}, {50}, {{}}},
      {"across two zones", {{}, {sky, left, right}, false}, {50}, {{"left", "right"}}},
      {"outside the only zone", {{}, {sky}, true}, {50}, {}},
      {"outside the only zone, not zones-only", {{}, {sky}, false}, {50}, {{}}},
      {"inside the only zone", {{}, {sky, left}, true}, {50}, {{"left"}}},
      {"the zone masked", {{box(0, 40, 80, 80)}, {left}, true}, {50}, {}},
      // A second square in a mask adds nothing: the same one event, in the same zones.
      {"a second square masked",
       {{box(0, 85, 160, 115)}, {left, right}, false},
       {50, 90},
       {{"left", "right"}}},
      {"a second square in the sky", {{}, {sky, left}, false}, {50, 5}, {{"sky", "left"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(zones_of_events(c.areas, c.rows), c.events) << c.what;
}

}  // namespace
