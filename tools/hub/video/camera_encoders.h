// Every camera's one H.264 encoder (camera_encoder.h), whatever the number of those who keep or
// send its video, and running only while one of them wants the camera. A sink says what it wants
// as it is added: every camera (the recorder, the events' pre-roll), or only the cameras it
// chooses, a set it changes as it goes (an RTSP stream that a player joined, the events' clips
// while an event runs without a pre-roll). A camera that no sink wants costs a lookup a frame and
// holds no encoder; the first sink that wants it starts one.
//
// Each sink's first sample of a camera is a key frame, and it comes promptly: at once, from the
// camera's newest frame, when the encoder was not running or the camera has fallen silent
// (kSilentAfter), else the camera's next frame is made one. A frame is encoded on the worker that
// publishes it (a camera's frames come one at a time, different cameras' at once, see
// FrameSink), in a fraction of a millisecond at 160x120, and its sample handed to the sinks
// there; none of them waits on anything.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hub/base/clock.h"
#include "hub/base/frame_sink.h"
#include "hub/video/camera_encoder.h"
#include "hub/video/h264_sample.h"

namespace hub {

class CameraEncoders : public FrameSink {
 public:
  // What a sink is given.
  enum class Wants {
    every_camera,    // every camera's samples, from its first frame on
    chosen_cameras,  // only those of the cameras it wants (want(), stop_wanting())
  };
  // A camera whose newest frame is this old is silent: a sink that starts wanting it gets that
  // frame again, encoded as a key frame, rather than wait for the next.
  static constexpr std::chrono::milliseconds kSilentAfter{250};

  // Throws std::runtime_error when GStreamer (which describes the samples' stream) cannot start.
  // `clock` (which must outlive the encoders) says when a camera has fallen silent.
  explicit CameraEncoders(const Clock& clock = real_clock());
  ~CameraEncoders() override;
  CameraEncoders(const CameraEncoders&) = delete;
  CameraEncoders& operator=(const CameraEncoders&) = delete;

  // `sink` is given the samples it wants from now on, until remove_sink(), after which it is
  // called no more. The calls on a sink (H264Sink) may come on any thread that calls the
  // encoders, want() and key_frame_for() included; a sink must not call the encoders back from
  // them.
  void add_sink(H264Sink& sink, Wants wants = Wants::every_camera);
  void remove_sink(H264Sink& sink);

  // For a sink added with Wants::chosen_cameras: it is given the camera's samples from now on
  // (beginning with a key frame, as above), whether the camera has sent a frame yet or not,
  // until stop_wanting() or until the camera leaves (its forget()). Wanting a camera twice is
  // wanting it once. After stop_wanting() returns the sink is given none of its samples.
  void want(H264Sink& sink, const std::string& camera_id);
  void stop_wanting(H264Sink& sink, const std::string& camera_id);
  // A sink that has the camera's samples is given a key frame promptly, as if it had just
  // started wanting it (a player joined the stream it feeds); the others get it too.
  void key_frame_for(H264Sink& sink, const std::string& camera_id);

  void publish(std::shared_ptr<const CameraFrame> frame) override;
  // The camera's encoder is closed, every sink that had its samples forgets it, and those that
  // chose it want it no more. Waits for a frame of the camera being encoded at that moment, if
  // any (a fraction of a millisecond).
  void forget(const std::string& camera_id) override;

  // The camera's first frame completed at or after `at` is encoded as a key frame (a recording
  // segment starts there). Never waits.
  void key_frame_at(const std::string& camera_id, std::chrono::steady_clock::time_point at);

  // Frames not encoded that a sink wanted: out of order, or while the camera's encoder is failing.
  std::uint64_t dropped() const { return dropped_; }
  // How many cameras' encoders run now.
  std::size_t running() const;

 private:
  struct Taker {
    H264Sink* sink;
    bool keyed;  // has had a key frame of this camera
  };
  struct Camera {
    std::mutex mutex;  // held while one of its frames is encoded and handed on; guards what follows
    std::unique_ptr<CameraEncoder> encoder;
    std::vector<Taker> takers;  // the sinks that want it
    std::shared_ptr<const CameraFrame> newest;
    bool closed = false;                                  // the camera left
    std::chrono::steady_clock::time_point retry_after{};  // after a failure
    std::chrono::steady_clock::time_point repeated{};     // the time given to a repeated frame
    std::optional<std::chrono::steady_clock::time_point> key_at;  // guarded by mutex_
  };

  // The camera's entry, made if missing; with `key_at`, the time of a key frame asked for is
  // taken from it.
  std::shared_ptr<Camera> camera(
      const std::string& camera_id,
      std::optional<std::chrono::steady_clock::time_point>* key_at = nullptr);
  // The camera's entry, or null.
  std::shared_ptr<Camera> known(const std::string& camera_id);
  // Encodes the frame and hands the sample to the takers, or drops it (counted); under the
  // camera's mutex.
  void encode(const CameraFrame& frame, Camera& camera,
              std::optional<std::chrono::steady_clock::time_point> key_at);
  // A key frame for a taker that has none yet: the newest frame now, or the next one.
  void start_taker(Camera& camera);
  void deliver(Camera& camera, const std::shared_ptr<const H264Sample>& sample);
  // The sink is given none of the camera's samples; the encoder closes when it was the last.
  void drop_taker(Camera& camera, H264Sink& sink);
  // No taker has had a key frame of the next encoder.
  void close_encoder(Camera& camera);

  const Clock& clock_;
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::size_t> running_{0};

  mutable std::mutex mutex_;  // guards cameras_, every_camera_ and the cameras' key_at
  std::vector<H264Sink*> every_camera_;
  std::map<std::string, std::shared_ptr<Camera>> cameras_;
};

}  // namespace hub
