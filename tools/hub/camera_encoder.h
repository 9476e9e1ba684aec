// One camera's H.264 encoder (GStreamer's x264enc), whose samples serve every keeper of its video
// (h264_sample.h): constrained baseline without B-frames, so that browsers and players decode it
// and each sample is a frame in order; constant quality (x264's quantizer 23 in its constant
// quality mode), so that a still scene costs little; a key frame at least every kKeyFrameEvery of
// the frames' own times, and at the first frame at or after a time asked for (a recording
// segment's start). Frames are handed to x264 as I420, converted by OpenCV on the caller's thread:
// no colour conversion element in the pipeline. Each frame keeps its time: a sample's
// `completed` is its frame's. Nothing waits on the encoder: it runs on a GStreamer thread of its
// own, and a frame that finds it too far behind is dropped.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "hub/frame_sink.h"
#include "hub/h264_sample.h"
#include "hub/launched_pipeline.h"

namespace hub {

class CameraEncoder {
 public:
  static constexpr std::chrono::milliseconds kKeyFrameEvery{500};

  // Loads GStreamer and checks the elements an encoder needs; throws std::runtime_error naming
  // the one that is missing and its Debian package.
  static void check_elements();

  using Deliver = std::function<void(std::shared_ptr<const H264Sample>)>;
  // An encoder of `camera_id`'s pictures of `width` x `height` (BGR); `deliver` is called on
  // the encoder's thread with every sample. Throws std::runtime_error when it does not start.
  CameraEncoder(std::string camera_id, int width, int height, Deliver deliver);
  // Stops at once (as stop()).
  ~CameraEncoder();
  CameraEncoder(const CameraEncoder&) = delete;
  CameraEncoder& operator=(const CameraEncoder&) = delete;

  enum class Pushed { kQueued, kDropped, kFailed };
  // Converts the frame's picture and queues it; never waits. kDropped: the encoder is behind,
  // or the frame is of another size or not later than the one before. kFailed: the encoder has
  // failed (error() says why) and takes no more frames. Any thread; one frame at a time.
  Pushed push(const std::shared_ptr<const CameraFrame>& frame);
  // The first frame completed at or after `at` is encoded as a key frame. Any thread.
  void key_frame_at(std::chrono::steady_clock::time_point at);
  std::string error() const;
  // Stops the encoder at once: no call of `deliver` begins or runs after it returns, and the
  // frames pushed after it are dropped. Any thread.
  void stop();

 private:
  void take(GstSample* sample);  // on the encoder's thread
  bool failed();

  const std::string camera_id_;
  const int width_, height_;
  const Deliver deliver_;
  std::unique_ptr<LaunchedPipeline> pipeline_;

  mutable std::mutex mutex_;  // guards what follows, shared by push() and key_frame_at()
  std::optional<std::chrono::steady_clock::time_point> origin_;  // the first frame's time
  std::chrono::steady_clock::time_point last_{};                 // the last frame's
  std::chrono::steady_clock::time_point last_key_{};
  std::optional<std::chrono::steady_clock::time_point> key_at_;
  std::string error_;

  // The encoder's thread's own.
  std::shared_ptr<GstCaps> caps_;
};

}  // namespace hub
