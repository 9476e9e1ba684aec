// Every camera's one H.264 encoder (camera_encoder.h), whatever the number of those who keep its
// video: the events' pre-roll (clip_maker.h) and, with --record, the recorder (recorder.h) take
// the same samples. An encoder is made with its camera's first frame and closed when the camera
// leaves. A frame is encoded on the worker that publishes it (a camera's frames come one at a
// time, different cameras' at once, see FrameSink), in a fraction of a millisecond at 160x120,
// and its sample handed to the sinks there; none of them waits on anything.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "hub/base/frame_sink.h"
#include "hub/video/camera_encoder.h"
#include "hub/video/h264_sample.h"

namespace hub {

class CameraEncoders : public FrameSink {
 public:
  // Throws std::runtime_error when GStreamer (which describes the samples' stream) cannot start.
  CameraEncoders();
  ~CameraEncoders() override;
  CameraEncoders(const CameraEncoders&) = delete;
  CameraEncoders& operator=(const CameraEncoders&) = delete;

  // `sink` is given every camera's samples from now on, until remove_sink(), after which it is
  // called no more; a camera's first sample that a sink gets may be other than a key frame.
  void add_sink(H264Sink& sink);
  void remove_sink(H264Sink& sink);

  void publish(std::shared_ptr<const CameraFrame> frame) override;
  // The camera's encoder is closed and every sink that had its samples forgets it. Waits for a
  // frame of the camera being encoded at that moment, if any (a fraction of a millisecond).
  void forget(const std::string& camera_id) override;

  // The camera's first frame completed at or after `at` is encoded as a key frame (a recording
  // segment starts there). Never waits.
  void key_frame_at(const std::string& camera_id, std::chrono::steady_clock::time_point at);

  // Frames not encoded: out of order, or while the camera's encoder is failing.
  std::uint64_t dropped() const { return dropped_; }

 private:
  struct Camera {
    std::mutex mutex;  // held while one of its frames is encoded and handed on
    std::unique_ptr<CameraEncoder> encoder;
    bool closed = false;                                          // the camera left
    bool delivered = false;                                       // a sink has had a sample of it
    std::chrono::steady_clock::time_point retry_after{};          // after a failure
    std::optional<std::chrono::steady_clock::time_point> key_at;  // guarded by mutex_
  };

  // Encodes the frame, or drops it (counted); under the camera's mutex.
  void encode(const CameraFrame& frame, Camera& camera,
              std::optional<std::chrono::steady_clock::time_point> key_at);
  void deliver(std::shared_ptr<const H264Sample> sample);

  std::atomic<std::uint64_t> dropped_{0};

  std::shared_mutex sinks_mutex_;  // held while a sink is called
  std::vector<H264Sink*> sinks_;

  std::mutex mutex_;  // guards cameras_ and their key_at
  std::map<std::string, std::shared_ptr<Camera>> cameras_;
};

}  // namespace hub
