#include "hub/video/camera_encoders.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <utility>

#include "hub/base/log.h"

namespace hub {
namespace {

using Steady = std::chrono::steady_clock;

// After an encoder fails (or cannot be made), its camera's next frame this much later makes
// another.
constexpr std::chrono::minutes kRetryAfter{1};

}  // namespace

CameraEncoders::CameraEncoders() { CameraEncoder::start_gstreamer(); }

CameraEncoders::~CameraEncoders() = default;

void CameraEncoders::add_sink(H264Sink& sink) {
  std::unique_lock<std::shared_mutex> lock(sinks_mutex_);
  sinks_.push_back(&sink);
}

void CameraEncoders::remove_sink(H264Sink& sink) {
  std::unique_lock<std::shared_mutex> lock(sinks_mutex_);
  sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), &sink), sinks_.end());
}

void CameraEncoders::publish(std::shared_ptr<const CameraFrame> frame) {
  std::shared_ptr<Camera> camera;
  std::optional<Steady::time_point> key_at;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& slot = cameras_[frame->camera_id];
    if (!slot) slot = std::make_shared<Camera>();
    camera = slot;
    key_at = std::exchange(camera->key_at, std::nullopt);
  }
  std::lock_guard<std::mutex> lock(camera->mutex);
  encode(*frame, *camera, key_at);
}

void CameraEncoders::encode(const CameraFrame& frame, Camera& camera,
                            std::optional<Steady::time_point> key_at) {
  if (camera.closed || Steady::now() < camera.retry_after) {
    ++dropped_;
    return;
  }
  std::shared_ptr<const H264Sample> sample;
  try {
    if (!camera.encoder)
      camera.encoder =
          std::make_unique<CameraEncoder>(frame.camera_id, frame.picture.cols, frame.picture.rows);
    if (key_at) camera.encoder->key_frame_at(*key_at);
    sample = camera.encoder->encode(frame);
  } catch (const std::exception& e) {
    log_error("video",
              "camera %s: its H.264 encoder failed (%s); it has no recording and no clips until "
              "another is tried, in a minute",
              frame.camera_id.c_str(), e.what());
    camera.encoder.reset();
    camera.retry_after = Steady::now() + kRetryAfter;
    ++dropped_;
    // The next encoder's stream starts afresh.
    if (camera.delivered) {
      std::shared_lock<std::shared_mutex> lock(sinks_mutex_);
      for (H264Sink* sink : sinks_) sink->forget(frame.camera_id);
    }
    camera.delivered = false;
    return;
  }
  if (!sample) {
    ++dropped_;
    return;
  }
  camera.delivered = true;
  deliver(std::move(sample));
}

void CameraEncoders::forget(const std::string& camera_id) {
  std::shared_ptr<Camera> camera;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = cameras_.find(camera_id);
    if (found == cameras_.end()) return;
    camera = std::move(found->second);
    cameras_.erase(found);
  }
  // After a frame being encoded now, none follows: the sinks forget the camera after its last
  // sample.
  std::lock_guard<std::mutex> lock(camera->mutex);
  camera->closed = true;
  camera->encoder.reset();
  if (!camera->delivered) return;
  std::shared_lock<std::shared_mutex> sinks(sinks_mutex_);
  for (H264Sink* sink : sinks_) sink->forget(camera_id);
}

void CameraEncoders::key_frame_at(const std::string& camera_id, Steady::time_point at) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = cameras_.find(camera_id);
  if (found != cameras_.end()) found->second->key_at = at;
}

void CameraEncoders::deliver(std::shared_ptr<const H264Sample> sample) {
  std::shared_lock<std::shared_mutex> lock(sinks_mutex_);
  for (H264Sink* sink : sinks_) sink->take(sample);
}

}  // namespace hub
