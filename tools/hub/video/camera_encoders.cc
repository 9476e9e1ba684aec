#include "hub/video/camera_encoders.h"

#include <algorithm>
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
// The samples since the last key frame kept for a sink that starts wanting a running camera: a
// second's at up to 90 frames a second (a key frame comes every second of the frames' times).
constexpr std::size_t kGopKept = 90;

}  // namespace

CameraEncoders::CameraEncoders(const Clock& clock) : clock_(clock) {
  CameraEncoder::start_gstreamer();
}

CameraEncoders::~CameraEncoders() = default;

void CameraEncoders::add_sink(H264Sink& sink, Wants wants) {
  if (wants == Wants::chosen_cameras) return;
  std::vector<std::shared_ptr<Camera>> cameras;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    every_camera_.push_back(&sink);
    for (const auto& entry : cameras_) cameras.push_back(entry.second);
  }
  for (const auto& camera : cameras) {
    std::lock_guard<std::mutex> lock(camera->mutex);
    if (camera->closed) continue;
    camera->takers.push_back({&sink, false});
    join(*camera, camera->takers.back());
  }
}

void CameraEncoders::remove_sink(H264Sink& sink) {
  std::vector<std::shared_ptr<Camera>> cameras;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    every_camera_.erase(std::remove(every_camera_.begin(), every_camera_.end(), &sink),
                        every_camera_.end());
    for (const auto& entry : cameras_) cameras.push_back(entry.second);
  }
  for (const auto& camera : cameras) {
    std::lock_guard<std::mutex> lock(camera->mutex);
    drop_taker(*camera, sink);
  }
}

void CameraEncoders::drop_taker(Camera& camera, H264Sink& sink) {
  auto& takers = camera.takers;
  takers.erase(std::remove_if(takers.begin(), takers.end(),
                              [&sink](const Taker& t) { return t.sink == &sink; }),
               takers.end());
  // Its memory goes now rather than at the camera's next frame, which may be long in coming.
  if (takers.empty()) close_encoder(camera);
}

std::shared_ptr<CameraEncoders::Camera> CameraEncoders::camera(
    const std::string& camera_id, std::optional<Steady::time_point>* key_at) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& slot = cameras_[camera_id];
  if (!slot) {
    slot = std::make_shared<Camera>();
    for (H264Sink* sink : every_camera_) slot->takers.push_back({sink, false});
  }
  if (key_at != nullptr) *key_at = std::exchange(slot->key_at, std::nullopt);
  return slot;
}

std::shared_ptr<CameraEncoders::Camera> CameraEncoders::known(const std::string& camera_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = cameras_.find(camera_id);
  return found == cameras_.end() ? nullptr : found->second;
}

void CameraEncoders::want(H264Sink& sink, const std::string& camera_id) {
  const std::shared_ptr<Camera> wanted = camera(camera_id);
  std::lock_guard<std::mutex> lock(wanted->mutex);
  if (wanted->closed) return;
  for (const Taker& taker : wanted->takers)
    if (taker.sink == &sink) return;
  wanted->takers.push_back({&sink, false});
  join(*wanted, wanted->takers.back());
}

void CameraEncoders::stop_wanting(H264Sink& sink, const std::string& camera_id) {
  const std::shared_ptr<Camera> wanted = known(camera_id);
  if (!wanted) return;
  std::lock_guard<std::mutex> lock(wanted->mutex);
  drop_taker(*wanted, sink);
}

void CameraEncoders::key_frame_for(H264Sink& sink, const std::string& camera_id) {
  const std::shared_ptr<Camera> wanted = known(camera_id);
  if (!wanted) return;
  std::lock_guard<std::mutex> lock(wanted->mutex);
  for (Taker& taker : wanted->takers) {
    if (taker.sink != &sink) continue;
    taker.keyed = false;
    start_taker(*wanted);
    return;
  }
}

void CameraEncoders::join(Camera& camera, Taker& taker) {
  // The running stream from its last key frame on, at once: the newest frame is the last.
  if (camera.encoder && !camera.gop.empty()) {
    taker.keyed = true;
    for (const auto& sample : camera.gop) taker.sink->take(sample);
    return;
  }
  start_taker(camera);
}

void CameraEncoders::start_taker(Camera& camera) {
  // Without a frame yet, the camera's first is a key frame.
  if (!camera.newest || camera.closed) return;
  const CameraFrame& newest = *camera.newest;
  if (!camera.encoder) {
    // Every taker is new to the encoder that starts here, at the newest frame.
    encode(newest, camera, std::nullopt);
    return;
  }
  const Steady::time_point now = clock_.steady();
  if (now - newest.completed < kSilentAfter) {
    // The next frame, a moment away.
    camera.encoder->key_frame_at(newest.completed + Steady::duration(1));
    return;
  }
  // No next frame may come: the newest again, made a key frame, at the time it is shown again.
  camera.repeated = std::max(now, camera.repeated + Steady::duration(1));
  encode(newest, camera, camera.repeated, camera.repeated);
}

void CameraEncoders::publish(std::shared_ptr<const CameraFrame> frame) {
  std::optional<Steady::time_point> key_at;
  std::shared_ptr<Camera> published = camera(frame->camera_id, &key_at);
  std::lock_guard<std::mutex> lock(published->mutex);
  if (published->closed) {
    ++dropped_;
    return;
  }
  published->newest = frame;
  // Nobody wants the camera: no encoder runs for it.
  if (published->takers.empty()) return;
  encode(*frame, *published, key_at);
}

void CameraEncoders::encode(const CameraFrame& frame, Camera& camera,
                            std::optional<Steady::time_point> key_at,
                            std::optional<Steady::time_point> shown_again) {
  if (clock_.steady() < camera.retry_after) {
    ++dropped_;
    return;
  }
  std::shared_ptr<const H264Sample> sample;
  try {
    if (!camera.encoder) {
      camera.encoder = std::make_unique<CameraEncoder>(frame.camera_id, frame.picture_size().width,
                                                       frame.picture_size().height);
      ++running_;
    }
    if (key_at) camera.encoder->key_frame_at(*key_at);
    sample = camera.encoder->encode(frame, shown_again.value_or(frame.completed));
  } catch (const std::exception& e) {
    log_error("video",
              "camera %s: its H.264 encoder failed (%s); it has no recording, clips or RTSP "
              "stream until another is tried, in a minute",
              frame.camera_id.c_str(), e.what());
    camera.retry_after = clock_.steady() + kRetryAfter;
    ++dropped_;
    // The next encoder's stream starts afresh.
    for (const Taker& taker : camera.takers)
      if (taker.keyed) taker.sink->forget(frame.camera_id);
    close_encoder(camera);
    return;
  }
  if (!sample) {
    ++dropped_;
    return;
  }
  deliver(camera, sample);
}

void CameraEncoders::deliver(Camera& camera, const std::shared_ptr<const H264Sample>& sample) {
  if (sample->key)
    camera.gop.assign(1, sample);
  else if (!camera.gop.empty() && camera.gop.size() < kGopKept)
    camera.gop.push_back(sample);
  else
    camera.gop.clear();
  for (Taker& taker : camera.takers) {
    // Until its first key frame a sink could decode nothing of what it is given.
    if (!taker.keyed && !sample->key) continue;
    taker.keyed = true;
    taker.sink->take(sample);
  }
}

void CameraEncoders::close_encoder(Camera& camera) {
  for (Taker& taker : camera.takers) taker.keyed = false;
  camera.gop.clear();
  if (!camera.encoder) return;
  camera.encoder.reset();
  --running_;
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
  close_encoder(*camera);
  camera->newest.reset();
  const std::vector<Taker> takers = std::exchange(camera->takers, {});
  for (const Taker& taker : takers) taker.sink->forget(camera_id);
}

void CameraEncoders::key_frame_at(const std::string& camera_id, Steady::time_point at) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = cameras_.find(camera_id);
  if (found != cameras_.end()) found->second->key_at = at;
}

bool CameraEncoders::silent(const std::string& camera_id) {
  const std::shared_ptr<Camera> camera = known(camera_id);
  if (!camera) return true;
  std::lock_guard<std::mutex> lock(camera->mutex);
  return !camera->newest || clock_.steady() - camera->newest->completed >= kSilentAfter;
}

std::size_t CameraEncoders::running() const { return running_; }

}  // namespace hub
