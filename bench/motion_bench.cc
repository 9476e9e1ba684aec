// The cost of frame-hub's motion detection per frame at 160x120: a still picture, and a square
// moving over it (every frame changes), as the hub's workers run it for every camera.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "hub/motion/motion_detector.h"
#include "wire/wire_format.h"

namespace {

using Frame = std::vector<std::uint8_t>;

// A shaded background, with a dark 20x20 square at column `square_x` (negative: none).
Frame scene(int square_x) {
  Frame frame(wire::FRAME_BYTES);
  for (int y = 0; y < wire::FRAME_ROWS; ++y)
    for (int x = 0; x < wire::FRAME_COLS; ++x) {
      const bool square = square_x >= 0 && x >= square_x && x < square_x + 20 && y >= 50 && y < 70;
      const unsigned level = square ? 2 : static_cast<unsigned>((x + y) * 31 / 280);
      const unsigned word = (level << 11) | ((level * 2) << 5) | level;
      const auto at = static_cast<std::size_t>(2 * (y * wire::FRAME_COLS + x));
      frame[at] = static_cast<std::uint8_t>(word & 0xff);
      frame[at + 1] = static_cast<std::uint8_t>(word >> 8);
    }
  return frame;
}

void run(benchmark::State& state, bool moving) {
  std::vector<Frame> frames;
  for (int i = 0; i < 32; ++i) frames.push_back(scene(moving ? 4 * i : -1));
  hub::MotionDetector detector({});
  auto at = hub::MotionDetector::Clock::time_point{};
  std::size_t i = 0;
  for (auto _ : state) {
    at += std::chrono::milliseconds(33);
    const auto step =
        detector.take(frames[i++ % frames.size()].data(), wire::FRAME_COLS, wire::FRAME_ROWS, at);
    benchmark::DoNotOptimize(step);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_MotionStillPicture(benchmark::State& state) { run(state, false); }
void BM_MotionMovingSquare(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_MotionStillPicture);
BENCHMARK(BM_MotionMovingSquare);

}  // namespace
