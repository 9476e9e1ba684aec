// One camera's H.264 encoder (libx264), whose samples serve every keeper of its video
// (h264_sample.h): constrained baseline without B-frames, so that browsers and players decode it
// and each sample is a frame, in order; constant quality (x264's crf 23, as the time-lapses are
// encoded), so that a still scene costs little; a key frame at least every kKeyFrameEvery of the
// frames' own times, and at the first frame at or after a time asked for (a recording segment's
// start). Each frame is converted to I420 once (OpenCV) and encoded at once on the caller's
// thread, without delay: x264's zero-latency tuning makes every frame's sample as the frame is
// given, and a sample's `completed` is its frame's.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "hub/base/frame_sink.h"
#include "hub/video/h264_sample.h"

namespace hub {

class CameraEncoder {
 public:
  static constexpr std::chrono::milliseconds kKeyFrameEvery{1000};

  // Loads GStreamer, in which the samples' stream is described (their caps), once; throws
  // std::runtime_error when it cannot start.
  static void start_gstreamer();

  // An encoder of `camera_id`'s pictures of `width` x `height` (BGR, both even). Throws
  // std::runtime_error naming x264's call when it does not open.
  CameraEncoder(std::string camera_id, int width, int height);
  ~CameraEncoder();
  CameraEncoder(const CameraEncoder&) = delete;
  CameraEncoder& operator=(const CameraEncoder&) = delete;

  // The frame's sample; null when the frame cannot be encoded in order: of another size, or no
  // later than the one before. Throws std::runtime_error when x264 fails. One call at a time.
  std::shared_ptr<const H264Sample> encode(const CameraFrame& frame) {
    return encode(frame, frame.completed);
  }
  // The same, the frame taken as completed at `completed` (a frame shown again).
  std::shared_ptr<const H264Sample> encode(const CameraFrame& frame,
                                           std::chrono::steady_clock::time_point completed);
  // The first frame completed at or after `at` is encoded as a key frame. Times asked for before
  // are kept (a few of them; past that, the latest gives way to this one).
  void key_frame_at(std::chrono::steady_clock::time_point at);

 private:
  struct X264;
  const std::string camera_id_;
  const int width_, height_;
  std::unique_ptr<X264> x264_;
  std::shared_ptr<GstCaps> caps_;
  cv::Mat i420_;
  std::int64_t frames_ = 0;
  std::optional<std::chrono::steady_clock::time_point> origin_;  // the first frame's time
  std::chrono::steady_clock::time_point last_{};                 // the last frame's
  std::chrono::steady_clock::time_point last_key_{};
  std::vector<std::chrono::steady_clock::time_point> key_at_;  // asked for, not yet reached
};

}  // namespace hub
