// The real frame loop with its window; needs DISPLAY (scripts/bench.sh gives it a private Xvfb).
//  - BM_FrameLoopLatency: a sender thread streams frames over loopback to a FrameReceiver, one
//    frame after the previous one was shown; measures the time from just before the frame's last
//    datagram is handed to the kernel to the end of its imshow, and to the end of its waitKey.
//  - BM_ShowFrame: CPU of the whole process per shown frame (conversion, scaling, imshow,
//    waitKey) with OpenCV's default thread pool and with it limited.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "bench_support.h"
#include "display/show_frame.h"
#include "intake/receiver.h"
#include "presentation.h"

namespace {

using Clock = std::chrono::steady_clock;

bool have_display(benchmark::State& state) {
  if (std::getenv("DISPLAY") != nullptr) return true;
  state.SkipWithError("needs DISPLAY (run scripts/bench.sh)");
  return false;
}

// Sends one frame each time it is asked and notes when it handed over the frame's last datagram.
class FrameSenderThread {
 public:
  explicit FrameSenderThread(bench::LoopbackLink& link) : link_(link) {
    for (unsigned i = 0; i < 2; ++i) frames_[i].pack(bench::sample_frame(i).data(), {});
    thread_ = std::thread([this] { run(); });
  }
  ~FrameSenderThread() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  void request() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++requested_;
    }
    wake_.notify_one();
  }

  // When the last datagram of the latest requested frame was sent; valid once it was received.
  Clock::time_point last_sent() const { return last_sent_.load(std::memory_order_acquire); }

 private:
  void run() {
    for (unsigned sent = 0;; ++sent) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || requested_ > sent; });
        if (stop_) return;
      }
      const wire::PackedFrame& frame = frames_[sent % 2];
      for (int i = 0; i < wire::FULL_SLICE_COUNT; ++i)
        bench::check(link_.sender.send_to(frame.data(i), frame.length(i), link_.to));
      last_sent_.store(Clock::now(), std::memory_order_release);
      bench::check(link_.sender.send_to(frame.data(wire::FULL_SLICE_COUNT),
                                        frame.length(wire::FULL_SLICE_COUNT), link_.to));
    }
  }

  bench::LoopbackLink& link_;
  wire::PackedFrame frames_[2];
  std::mutex mutex_;
  std::condition_variable wake_;
  unsigned requested_ = 0;
  bool stop_ = false;
  std::atomic<Clock::time_point> last_sent_{};
  std::thread thread_;
};

double median_us(std::vector<double>& values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

double percentile_us(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  const auto k = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
  return values[k];
}

double us_since(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

void BM_FrameLoopLatency(benchmark::State& state) {
  if (!have_display(state)) return;
  display::limit_imaging_threads();
  bench::LoopbackLink link;
  intake::FrameReceiver receiver(link.receiver);
  FrameSenderThread sender(link);
  cv::Mat rimg;
  picture::ShowBuffers buffers;
  // The first frames open the window; they are not the steady state.
  for (int i = 0; i < 20; ++i) {
    sender.request();
    intake::assemble_frame(receiver, rimg);
    display::show_frame(rimg, buffers);
  }
  std::vector<double> to_imshow, to_serviced;
  for (auto _ : state) {
    sender.request();
    intake::assemble_frame(receiver, rimg);
    display::draw_frame(rimg, buffers);
    const Clock::time_point drawn = Clock::now();
    display::service_window();
    const Clock::time_point serviced = Clock::now();
    to_imshow.push_back(us_since(sender.last_sent(), drawn));
    to_serviced.push_back(us_since(sender.last_sent(), serviced));
  }
  state.counters["imshow_med_us"] = median_us(to_imshow);
  state.counters["imshow_p90_us"] = percentile_us(to_imshow, 0.9);
  state.counters["waitkey_med_us"] = median_us(to_serviced);
  state.counters["waitkey_p90_us"] = percentile_us(to_serviced, 0.9);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FrameLoopLatency)->Iterations(1000)->Unit(benchmark::kMicrosecond);

void BM_ShowFrame(benchmark::State& state) {
  if (have_display(state)) bench::present_frames(state, display::show_frame);
}
BENCHMARK(BM_ShowFrame)->Apply(bench::opencv_thread_counts)->Unit(benchmark::kMicrosecond);

}  // namespace
