// Conversion plus scaling of one frame (show_frame without the window): fresh images per frame
// and in-place calls (the viewer's former way) against images kept across frames, each with
// OpenCV's default thread pool and with it limited. CPU time is the whole process's, so pool
// threads spinning after the work count.
#include <benchmark/benchmark.h>

#include <cstring>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_support.h"
#include "display/show_frame.h"
#include "presentation.h"

namespace {

void BM_ConvertScale_FreshImages(benchmark::State& state) {
  bench::OpenCvThreads threads(state);
  const auto frame = bench::sample_frame(1);
  for (auto _ : state) {
    cv::Mat rimg(wire::FRAME_ROWS, wire::FRAME_COLS, CV_8UC2);
    std::memcpy(rimg.data, frame.data(), frame.size());  // stands in for the assembly
    cv::cvtColor(rimg, rimg, cv::COLOR_BGR5652BGR, 0);
    cv::resize(rimg, rimg, cv::Size(), picture::SCALE_FACTOR, picture::SCALE_FACTOR,
               cv::INTER_LINEAR);
    benchmark::DoNotOptimize(rimg.data);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConvertScale_FreshImages)->Apply(bench::opencv_thread_counts);

void BM_ConvertScale_KeptImages(benchmark::State& state) {
  bench::present_frames(state, picture::convert_and_scale);
}
BENCHMARK(BM_ConvertScale_KeptImages)->Apply(bench::opencv_thread_counts);

}  // namespace
