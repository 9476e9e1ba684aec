#include "hub/web_state.h"

#include <vector>

#include "hub/cameras_json.h"
#include "hub/live_client.h"
#include "hub/mjpeg_client.h"

namespace hub {

void WebState::publish(std::shared_ptr<const CameraFrame> frame) {
  std::string camera = frame->camera_id;
  bool waiting;
  {
    std::lock_guard<std::mutex> lock(arrivals_mutex_);
    auto& slot = arrivals_[camera];
    waiting = slot != nullptr;
    slot = std::move(frame);
  }
  if (waiting) return;
  boost::asio::post(io_, [this, camera = std::move(camera)] {
    std::shared_ptr<const CameraFrame> newest;
    {
      std::lock_guard<std::mutex> lock(arrivals_mutex_);
      newest = std::move(arrivals_[camera]);
    }
    // None when a camera of this id was forgotten and came back while this waited.
    if (newest) on_frame(std::move(newest));
  });
}

void WebState::forget(const std::string& camera) {
  boost::asio::post(io_, [this, camera] {
    {
      std::lock_guard<std::mutex> lock(arrivals_mutex_);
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

std::string WebState::camera_for(const std::string& requested) const {
  const auto cameras = settings_.cameras().cameras;
  for (const auto& camera : cameras) {
    if (requested.empty() ? latest(camera.id) != nullptr : camera.id == requested) return camera.id;
  }
  return {};
}

std::string WebState::cameras_body() const {
  const RegistryHealth health = settings_.cameras();
  const auto rtsp =
      settings_.rtsp_clients ? settings_.rtsp_clients() : std::map<std::string, int>{};
  std::map<std::string, ClientCounts> clients;
  for (const auto& camera : health.cameras) {
    ClientCounts& counts = clients[camera.id];
    const auto feed = feeds_.find(camera.id);
    if (feed != feeds_.end()) counts.mjpeg = static_cast<int>(feed->second.watchers.size());
    counts.live = static_cast<int>(live_.size());
    const auto players = rtsp.find(camera.id);
    if (players != rtsp.end()) counts.rtsp = players->second;
  }
  return cameras_json(health, settings_.scale, clients);
}

std::shared_ptr<EncodedFrame> WebState::latest(const std::string& camera) const {
  const auto feed = feeds_.find(camera);
  return feed == feeds_.end() ? nullptr : feed->second.latest;
}

std::shared_ptr<EncodedFrame> WebState::watch(const std::string& camera,
                                              const std::shared_ptr<MjpegClient>& client) {
  Feed& feed = feeds_[camera];
  feed.watchers.insert(client);
  return feed.latest;
}

void WebState::unwatch(const std::string& camera, const std::shared_ptr<MjpegClient>& client) {
  const auto feed = feeds_.find(camera);
  if (feed != feeds_.end()) feed->second.watchers.erase(client);
}

void WebState::join_live(const std::shared_ptr<LiveClient>& client) {
  live_.insert(client);
  client->offer_cameras(std::make_shared<const std::string>(cameras_body()));
  for (auto& [id, feed] : feeds_)
    if (feed.latest) client->offer_frame(feed.latest);
}

void WebState::leave_live(const std::shared_ptr<LiveClient>& client) { live_.erase(client); }

void WebState::broadcast_cameras() {
  if (live_.empty()) return;
  const auto body = std::make_shared<const std::string>(cameras_body());
  for (const auto& client : std::vector<std::shared_ptr<LiveClient>>(live_.begin(), live_.end()))
    client->offer_cameras(body);
}

void WebState::clear() {
  feeds_.clear();
  live_.clear();
}

void WebState::on_frame(std::shared_ptr<const CameraFrame> frame) {
  auto encoded = std::make_shared<EncodedFrame>(std::move(frame));
  Feed& feed = feeds_[encoded->frame().camera_id];
  const bool first = !feed.latest;
  feed.latest = encoded;
  for (const auto& client :
       std::vector<std::shared_ptr<MjpegClient>>(feed.watchers.begin(), feed.watchers.end()))
    client->offer(encoded);
  if (first) broadcast_cameras();
  for (const auto& client : std::vector<std::shared_ptr<LiveClient>>(live_.begin(), live_.end()))
    client->offer_frame(encoded);
}

}  // namespace hub
