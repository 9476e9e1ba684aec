#include "hub/web/web_state.h"

#include <exception>

#include "hub/base/log.h"
#include "hub/status/cameras_json.h"
#include "hub/status/metrics.h"
#include "hub/web/live_client.h"
#include "hub/web/mjpeg_client.h"

namespace hub {

using Form = EncodedFrame::Form;

void WebState::publish(std::shared_ptr<const CameraFrame> frame) {
  std::shared_ptr<LatestOnly<std::shared_ptr<const CameraFrame>>> lane;
  bool wanted;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& slot = lanes_[frame->camera_id];
    if (!slot) slot = std::make_shared<LatestOnly<std::shared_ptr<const CameraFrame>>>();
    lane = slot;
    wanted = wants(frame->camera_id) != Wants{};
  }
  if (!lane->offer(std::move(frame)).started) return;
  // With nothing to encode, handing the frame on takes less than handing it to another worker.
  if (!wanted) {
    while (auto next = lane->take()) encode(std::move(*next));
    return;
  }
  work_.run_lane(lane,
                 [this](std::shared_ptr<const CameraFrame> next) { encode(std::move(next)); });
}

WebState::Wants WebState::wants(const std::string& camera) const {
  const auto watchers = wanted_.mjpeg.find(camera);
  return {watchers != wanted_.mjpeg.end() && watchers->second > 0, wanted_.live > 0};
}

// On a worker, in the camera's lane; the forms that clients want now are made at once.
void WebState::encode(std::shared_ptr<const CameraFrame> frame) {
  const std::string camera = frame->camera_id;
  auto encoded = std::make_shared<EncodedFrame>(std::move(frame));
  Wants wanted;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wanted = wants(camera);
  }
  if (wanted.jpeg) make(*encoded, Form::kJpeg);
  if (wanted.live) make(*encoded, Form::kLive);
  bool waiting;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& slot = arrivals_[camera];
    waiting = slot != nullptr;
    slot = std::move(encoded);
  }
  if (waiting) return;
  boost::asio::post(io_, [this, camera] {
    std::shared_ptr<EncodedFrame> newest;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      newest = std::move(arrivals_[camera]);
    }
    // None when a camera of this id was forgotten and came back while this waited.
    if (newest) on_frame(std::move(newest));
  });
}

void WebState::forget(const std::string& camera) {
  {
    // A frame of the camera still on a worker holds the lane it runs in.
    std::lock_guard<std::mutex> lock(mutex_);
    lanes_.erase(camera);
  }
  if (settings_.metrics) settings_.metrics->forget(camera);
  boost::asio::post(io_, [this, camera] {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A frame still waiting is a new camera's of the same id, published after this call.
      const auto waiting = arrivals_.find(camera);
      if (waiting != arrivals_.end() && !waiting->second) arrivals_.erase(waiting);
    }
    const auto feed = feeds_.find(camera);
    if (feed == feeds_.end()) return;
    const auto watchers = std::move(feed->second.watchers);
    feeds_.erase(feed);
    for (const auto& client : watchers) client->close();
    broadcast_cameras();
  });
}

void WebState::when_made(const std::shared_ptr<EncodedFrame>& frame, Form form,
                         std::function<void()> then) {
  if (frame->made(form)) return then();
  auto& [held, callers] = waiting_[{frame.get(), form}];
  callers.push_back(std::move(then));
  if (callers.size() > 1) return;
  held = frame;
  work_.post([this, frame, form] {
    try {
      make(*frame, form);
    } catch (const std::exception& e) {
      log_error("web", "camera %s: %s", frame->frame().camera_id.c_str(), e.what());
    }
    boost::asio::post(io_, [this, frame, form] { on_made(frame, form); });
  });
}

void WebState::on_made(const std::shared_ptr<EncodedFrame>& frame, Form form) {
  const auto found = waiting_.find({frame.get(), form});
  if (found == waiting_.end()) return;
  const std::vector<std::function<void()>> callers = std::move(found->second.second);
  waiting_.erase(found);
  for (const auto& then : callers) then();
}

bool WebState::is_latest(const std::shared_ptr<EncodedFrame>& frame) const {
  return latest(frame->frame().camera_id) == frame;
}

std::string WebState::camera_for(const std::string& requested) const {
  const auto cameras = settings_.cameras().cameras;
  for (const auto& camera : cameras) {
    if (requested.empty() ? latest(camera.id) != nullptr : camera.id == requested) return camera.id;
  }
  return {};
}

std::string WebState::cameras_body() const {
  const RegistryHealth health = settings_.cameras();
  return cameras_json(health, settings_.scale, client_counts(health),
                      settings_.in_motion ? settings_.in_motion() : std::map<std::string, bool>{});
}

std::string WebState::metrics_body() const {
  const RegistryHealth health = settings_.cameras();
  return metrics_text(health, client_counts(health),
                      settings_.metrics ? settings_.metrics->snapshot() : HubMetrics::Snapshot{});
}

std::map<std::string, ClientCounts> WebState::client_counts(const RegistryHealth& health) const {
  const auto rtsp =
      settings_.rtsp_clients ? settings_.rtsp_clients() : std::map<std::string, int>{};
  const auto webrtc = settings_.whep ? settings_.whep->sessions() : std::map<std::string, int>{};
  std::map<std::string, ClientCounts> clients;
  for (const auto& camera : health.cameras) {
    ClientCounts& counts = clients[camera.id];
    const auto feed = feeds_.find(camera.id);
    if (feed != feeds_.end()) counts.mjpeg = static_cast<int>(feed->second.watchers.size());
    counts.live = static_cast<int>(live_.size());
    const auto players = rtsp.find(camera.id);
    if (players != rtsp.end()) counts.rtsp = players->second;
    const auto sessions = webrtc.find(camera.id);
    if (sessions != webrtc.end()) counts.webrtc = sessions->second;
  }
  return clients;
}

void WebState::make(EncodedFrame& frame, Form form) const {
  const auto took = frame.make_timed(form);
  if (took && settings_.metrics) settings_.metrics->observe_encode(form_name(form), *took);
}

std::shared_ptr<EncodedFrame> WebState::latest(const std::string& camera) const {
  const auto feed = feeds_.find(camera);
  return feed == feeds_.end() ? nullptr : feed->second.latest;
}

std::shared_ptr<EncodedFrame> WebState::watch(const std::string& camera,
                                              const std::shared_ptr<MjpegClient>& client) {
  Feed& feed = feeds_[camera];
  if (feed.watchers.insert(client).second) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++wanted_.mjpeg[camera];
  }
  const std::shared_ptr<EncodedFrame> latest = feed.latest;
  if (!latest || latest->made(Form::kJpeg)) return latest;
  // Encoded while nobody watched: the watchers get it once its JPEG is made.
  if (feed.offering != latest) {
    feed.offering = latest;
    when_made(latest, Form::kJpeg, [this, latest] { offer_jpeg(latest); });
  }
  return nullptr;
}

void WebState::offer_jpeg(const std::shared_ptr<EncodedFrame>& frame) {
  const auto feed = feeds_.find(frame->frame().camera_id);
  if (feed == feeds_.end()) return;
  if (feed->second.offering == frame) feed->second.offering.reset();
  // A newer frame is already on its way; one the encoder failed is skipped.
  if (feed->second.latest != frame || !frame->made(Form::kJpeg)) return;
  for (const auto& client : std::vector<std::shared_ptr<MjpegClient>>(feed->second.watchers.begin(),
                                                                      feed->second.watchers.end()))
    client->offer(frame);
}

void WebState::unwatch(const std::string& camera, const std::shared_ptr<MjpegClient>& client) {
  const auto feed = feeds_.find(camera);
  if (feed == feeds_.end() || feed->second.watchers.erase(client) == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  --wanted_.mjpeg[camera];
}

void WebState::join_live(const std::shared_ptr<LiveClient>& client) {
  if (live_.insert(client).second) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++wanted_.live;
  }
  client->offer_cameras(std::make_shared<const std::string>(cameras_body()));
  for (auto& [id, feed] : feeds_) {
    const std::shared_ptr<EncodedFrame> latest = feed.latest;
    if (!latest) continue;
    when_made(latest, Form::kLive, [this, latest, client] {
      if (latest->made(Form::kLive) && is_latest(latest) && live_.count(client) != 0)
        client->offer_frame(latest);
    });
  }
}

void WebState::leave_live(const std::shared_ptr<LiveClient>& client) {
  if (live_.erase(client) == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  --wanted_.live;
}

void WebState::offer_live(const std::shared_ptr<EncodedFrame>& frame) {
  if (!frame->made(Form::kLive) || !is_latest(frame)) return;
  for (const auto& client : std::vector<std::shared_ptr<LiveClient>>(live_.begin(), live_.end()))
    client->offer_frame(frame);
}

void WebState::broadcast_cameras() {
  if (live_.empty()) return;
  const auto body = std::make_shared<const std::string>(cameras_body());
  for (const auto& client : std::vector<std::shared_ptr<LiveClient>>(live_.begin(), live_.end()))
    client->offer_cameras(body);
}

void WebState::clear() {
  work_.close();
  waiting_.clear();
  feeds_.clear();
  live_.clear();
}

void WebState::on_frame(std::shared_ptr<EncodedFrame> frame) {
  Feed& feed = feeds_[frame->frame().camera_id];
  const bool first = !feed.latest;
  feed.latest = frame;
  if (!feed.watchers.empty()) {
    // The JPEG is made unless the first watcher came while the frame was encoded.
    feed.offering = frame;
    when_made(frame, Form::kJpeg, [this, frame] { offer_jpeg(frame); });
  }
  if (first) broadcast_cameras();
  if (!live_.empty()) when_made(frame, Form::kLive, [this, frame] { offer_live(frame); });
}

}  // namespace hub
