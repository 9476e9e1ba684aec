// Benchmarking presentation: the OpenCV thread-pool settings compared, and a frame loop without
// the network.
#pragma once

#include <benchmark/benchmark.h>

#include <cstring>

#include <opencv2/core.hpp>

#include "bench_support.h"
#include "display/show_frame.h"
#include "wire/wire_format.h"

namespace bench {

// Runs a benchmark with OpenCV's default pool (-1: one thread per core), with threading off (0)
// and with one thread (1), timing the CPU of the whole process so that pool threads count.
inline void opencv_thread_counts(benchmark::internal::Benchmark* b) {
  b->Arg(-1)->Arg(0)->Arg(1)->MeasureProcessCPUTime();
}

// Applies the thread count of state.range(0) for one benchmark run; restores the default after.
class OpenCvThreads {
 public:
  explicit OpenCvThreads(const benchmark::State& state) {
    cv::setNumThreads(static_cast<int>(state.range(0)));
  }
  ~OpenCvThreads() { cv::setNumThreads(-1); }
  OpenCvThreads(const OpenCvThreads&) = delete;
  OpenCvThreads& operator=(const OpenCvThreads&) = delete;
};

// Runs `present(rimg, buffers)` once per iteration on a frame image refilled each time (as the
// assembly does), with the OpenCV pool of state.range(0) and the images kept across frames.
template <typename Present>
void present_frames(benchmark::State& state, Present present) {
  OpenCvThreads threads(state);
  const auto frame = sample_frame(3);
  cv::Mat rimg(wire::FRAME_ROWS, wire::FRAME_COLS, CV_8UC2);
  picture::ShowBuffers buffers;
  for (auto _ : state) {
    std::memcpy(rimg.data, frame.data(), frame.size());
    present(rimg, buffers);
    benchmark::DoNotOptimize(buffers.scaled.data);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace bench
