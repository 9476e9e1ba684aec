// hub-record-cost [SECONDS [SCALE]]: what frame-hub's H.264 encoding costs, in process: 1, 10
// and 50 cameras publishing a moving picture at 30 frames a second into the cameras' encoders
// (one per camera, camera_encoders.h)
//  - with the recorder (--record) writing their samples into segments in a fresh folder under
//    /tmp, and the events' pre-roll keeping the last 5 s of them, as a recording hub runs: CPU
//    time of the whole process (every encoder's thread, the recorder's, the publisher's) per
//    recorded frame, the share of one core, the frames dropped, the bytes written per camera and
//    the peak resident memory;
//  - with the pre-roll alone (--pre-roll, default 5 s), as every hub runs: CPU per published
//    frame, the share of one core, the encoded video held per camera, and the peak resident
//    memory;
//  - the recorder alone, given samples encoded beforehand at the same pace: CPU per recorded
//    frame (the recorder's thread, its muxing and writes), the share of one core.
// Run by hand: `build/bench/hub-record-cost 10 1` (built with the tests, needs no root).
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "hub/events/clip_maker.h"
#include "hub/record/recorder.h"
#include "hub/record/segment_index.h"
#include "hub/video/camera_encoder.h"
#include "hub/video/camera_encoders.h"
#include "wire/wire_format.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFps = 30;

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long peak_resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A diagonal gradient that moves a step a frame, as frame-sender's gradient pattern does.
std::vector<cv::Mat> moving_pictures(int scale) {
  std::vector<cv::Mat> pictures;
  for (int step = 0; step < kFps; ++step) {
    cv::Mat picture(wire::FRAME_ROWS * scale, wire::FRAME_COLS * scale, CV_8UC3);
    for (int row = 0; row < picture.rows; ++row)
      for (int col = 0; col < picture.cols; ++col)
        picture.at<cv::Vec3b>(row, col) = cv::Vec3b(static_cast<uchar>((col + step * 4) & 0xff),
                                                    static_cast<uchar>((row + step * 2) & 0xff),
                                                    static_cast<uchar>((row + col) / 2 & 0xff));
    pictures.push_back(picture);
  }
  return pictures;
}

// Publishes `seconds` of `cameras` cameras at kFps into `sink`, at the cameras' pace.
void publish_cameras(hub::FrameSink& sink, int cameras, int seconds,
                     const std::vector<cv::Mat>& pictures) {
  auto next = Clock::now();
  for (int frame = 0; frame < seconds * kFps; ++frame) {
    for (int camera = 0; camera < cameras; ++camera) {
      auto published = std::make_shared<hub::CameraFrame>();
      published->camera_id = "cam" + std::to_string(camera);
      published->number = static_cast<std::uint64_t>(frame + 1);
      published->completed = Clock::now();
      published->set_picture(pictures[static_cast<std::size_t>((frame + camera) % kFps)]);
      sink.publish(published);
    }
    next += std::chrono::microseconds(1000000 / kFps);
    std::this_thread::sleep_until(next);
  }
}

// No event happens here.
void keep_no_clip(const std::string&, std::chrono::system_clock::time_point, const std::string&) {}

// CPU seconds and wall seconds that `work` took.
template <typename Work>
std::pair<double, double> measure(const Work& work) {
  const double cpu_before = cpu_seconds();
  const auto start = Clock::now();
  work();
  return {cpu_seconds() - cpu_before, std::chrono::duration<double>(Clock::now() - start).count()};
}

// Every camera's pre-roll, as a hub's by default.
std::chrono::milliseconds five_seconds(const std::string&) { return std::chrono::seconds(5); }

// A Recorder into a fresh folder under /tmp, with the pre-roll's ClipMaker beside it when
// `pre_roll`, while `feed(encoders, recorder)` hands it `cameras` cameras' frames for `seconds`;
// prints its row.
template <typename Feed>
void record_with(int cameras, int seconds, bool pre_roll, const Feed& feed) {
  const std::string folder = "/tmp/hub-record-cost-" + std::to_string(::getpid());
  std::filesystem::remove_all(folder);
  hub::check_record_folder(folder);
  hub::SegmentIndex index(folder);
  std::uint64_t recorded = 0, dropped = 0;
  const auto [cpu, wall] = measure([&] {
    hub::CameraEncoders encoders;
    std::optional<hub::ClipMaker> clips;
    if (pre_roll) clips.emplace(encoders, five_seconds, keep_no_clip);
    hub::Recorder recorder(index, encoders, std::chrono::seconds(60));
    feed(encoders, recorder);
    recorded = recorder.recorded();
    dropped = recorder.dropped();
  });  // every segment completed
  std::uintmax_t bytes = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) bytes += entry.file_size();
  std::filesystem::remove_all(folder);
  std::printf("%8d %10.4f %9.1f %9llu %9llu %14.1f %9ld\n", cameras,
              recorded ? cpu * 1000 / static_cast<double>(recorded) : 0.0, 100 * cpu / wall,
              static_cast<unsigned long long>(recorded), static_cast<unsigned long long>(dropped),
              static_cast<double>(bytes) / cameras / seconds * 86400 / 1e6, peak_resident_kb());
  std::fflush(stdout);
}

void record(int cameras, int seconds, const std::vector<cv::Mat>& pictures) {
  record_with(cameras, seconds, true, [&](hub::CameraEncoders& encoders, hub::Recorder&) {
    publish_cameras(encoders, cameras, seconds, pictures);
  });
}

// The recorder alone: one camera's samples encoded beforehand, then handed to the recorder for
// every camera at the cameras' pace, each stamped as it is handed over, as the encoders hand
// theirs: the CPU is the recorder's (its thread, its muxing and writes) and the feeding loop's.
void record_alone(int cameras, int seconds, const std::vector<cv::Mat>& pictures) {
  hub::CameraEncoder::start_gstreamer();
  hub::CameraEncoder encoder("cam", pictures[0].cols, pictures[0].rows);
  std::vector<std::shared_ptr<const hub::H264Sample>> encoded;
  const auto base = Clock::now();
  for (int frame = 0; frame < seconds * kFps; ++frame) {
    hub::CameraFrame picture;
    picture.camera_id = "cam";
    picture.completed = base + std::chrono::microseconds(1000000 / kFps) * frame;
    picture.set_picture(pictures[static_cast<std::size_t>(frame % kFps)]);
    encoded.push_back(encoder.encode(picture));
  }
  record_with(cameras, seconds, false, [&](hub::CameraEncoders&, hub::Recorder& recorder) {
    auto next = Clock::now();
    for (const auto& sample : encoded) {
      for (int camera = 0; camera < cameras; ++camera) {
        auto taken = std::make_shared<hub::H264Sample>(*sample);
        taken->camera_id = "cam" + std::to_string(camera);
        taken->completed = Clock::now();
        recorder.take(std::move(taken));
      }
      next += std::chrono::microseconds(1000000 / kFps);
      std::this_thread::sleep_until(next);
    }
  });
}

void keep_pre_roll(int cameras, int seconds, const std::vector<cv::Mat>& pictures) {
  std::size_t held = 0;
  const auto [cpu, wall] = measure([&] {
    hub::CameraEncoders encoders;
    hub::ClipMaker clips(encoders, five_seconds, keep_no_clip);
    publish_cameras(encoders, cameras, seconds, pictures);
    for (const auto& [camera, bytes] : clips.held_bytes()) held += bytes;
  });
  const double frames = static_cast<double>(cameras) * seconds * kFps;
  std::printf("%8d %10.3f %9.1f %16.1f %9ld\n", cameras, cpu * 1000 / frames, 100 * cpu / wall,
              static_cast<double>(held) / cameras / 1e3, peak_resident_kb());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int scale = argc > 2 ? std::atoi(argv[2]) : 1;
  if (seconds < 1 || scale < 1 || scale > 8) {
    std::fprintf(stderr, "usage: hub-record-cost [SECONDS [SCALE]]\n");
    return 2;
  }
  const std::vector<cv::Mat> pictures = moving_pictures(scale);
  std::printf("%d s at %d fps a camera, %dx%d\n", seconds, kFps, wire::FRAME_COLS * scale,
              wire::FRAME_ROWS * scale);
  std::printf(
      "the encoders, the recorder (--record) and the pre-roll:\n%8s %10s %9s %9s %9s %14s %9s\n",
      "cameras", "cpu_ms/fr", "cpu_%", "recorded", "dropped", "MB/camera/day", "hwm_kB");
  for (const int cameras : {1, 10, 50}) record(cameras, seconds, pictures);
  // The peak memory goes on from the recorder's runs: compare the CPU, and the video held.
  std::printf(
      "the encoders and the pre-roll (every hub, whatever the options):\n"
      "%8s %10s %9s %16s %9s\n",
      "cameras", "cpu_ms/fr", "cpu_%", "held_kB/camera", "hwm_kB");
  for (const int cameras : {1, 10, 50}) keep_pre_roll(cameras, seconds, pictures);
  std::printf(
      "the recorder alone, given samples encoded beforehand:\n%8s %10s %9s %9s %9s %14s %9s\n",
      "cameras", "cpu_ms/fr", "cpu_%", "recorded", "dropped", "MB/camera/day", "hwm_kB");
  for (const int cameras : {1, 10, 50}) record_alone(cameras, seconds, pictures);
  return 0;
}
