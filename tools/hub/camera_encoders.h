// Every camera's one H.264 encoder (camera_encoder.h), whatever the number of those who keep its
// video: the events' pre-roll (clip_maker.h) and, with --record, the recorder (recorder.h) take
// the same samples. An encoder is made when its camera's first frame comes and stopped when the
// camera leaves, both on a thread of this object's own (making a pipeline takes milliseconds,
// which the workers that publish frames do not wait for); the frames that come meanwhile wait
// for it, a few at most. Nothing here waits on an encoder: a frame is converted and queued on
// the publishing worker, and encoded on the encoder's own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "hub/camera_encoder.h"
#include "hub/frame_sink.h"
#include "hub/h264_sample.h"

namespace hub {

class CameraEncoders : public FrameSink {
 public:
  // Throws std::runtime_error when GStreamer or an element that the encoders need is missing.
  CameraEncoders();
  // Stops every encoder: no sink is called after it returns.
  ~CameraEncoders() override;
  CameraEncoders(const CameraEncoders&) = delete;
  CameraEncoders& operator=(const CameraEncoders&) = delete;

  // `sink` is given every camera's samples from the next key frame on, until remove_sink(),
  // after which it is called no more.
  void add_sink(H264Sink& sink);
  void remove_sink(H264Sink& sink);

  void publish(std::shared_ptr<const CameraFrame> frame) override;
  // The camera's encoder is stopped (on this object's thread), then every sink forgets it.
  void forget(const std::string& camera_id) override;

  // The camera's first frame completed at or after `at` is encoded as a key frame (a recording
  // segment starts there). Never waits.
  void key_frame_at(const std::string& camera_id, std::chrono::steady_clock::time_point at);

  // Frames not encoded: an encoder behind (the machine too busy), or failed.
  std::uint64_t dropped() const { return dropped_; }

 private:
  struct Camera {
    std::uint64_t generation = 0;  // which camera of this id the entry is
    std::shared_ptr<CameraEncoder> encoder;
    bool starting = false;                                        // its encoder is being made
    std::deque<std::shared_ptr<const CameraFrame>> waiting;       // meanwhile
    std::optional<std::chrono::steady_clock::time_point> key_at;  // asked meanwhile
    std::chrono::steady_clock::time_point retry_after{};          // after a failure
  };
  struct Task {
    std::string camera_id;
    std::uint64_t generation = 0;
    std::shared_ptr<CameraEncoder> stop;  // null: make the camera's encoder
  };

  void run();
  void start(const Task& task);
  void stop(const Task& task);
  void deliver(std::shared_ptr<const H264Sample> sample);
  // Takes a failed encoder out (under mutex_); the next frame after kRetryAfter makes another.
  void fail(const std::string& camera_id, Camera& camera);

  std::atomic<std::uint64_t> dropped_{0};

  std::shared_mutex sinks_mutex_;  // held while a sink is called
  std::vector<H264Sink*> sinks_;

  std::mutex mutex_;  // guards what follows
  std::condition_variable wake_;
  std::map<std::string, Camera> cameras_;
  std::uint64_t generations_ = 0;
  std::deque<Task> tasks_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace hub
