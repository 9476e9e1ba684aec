#include "hub/web/web_state.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "hub/base/log.h"
#include "hub/status/cameras_json.h"
#include "hub/status/local_addresses.h"
#include "hub/status/metrics.h"
#include "hub/web/live_client.h"
#include "hub/web/mjpeg_client.h"

namespace hub {

using Form = EncodedFrame::Form;

namespace {

bool shows(const LiveWatch& watch, const std::string& camera, LiveForm form) {
  const auto shown = watch.find(camera);
  return shown != watch.end() && shown->second == form;
}
bool shows_raw(const LiveWatch& watch, const std::string& camera) {
  return shows(watch, camera, LiveForm::kRaw);
}

}  // namespace

WebState::WebState(HttpSettings settings, boost::asio::io_context& io, Workers& workers,
                   HeavyWork& heavy)
    : settings_(std::move(settings)), io_(io), tick_(io), work_(workers), heavy_(heavy) {
#ifdef FRAME_HUB_STORAGE
  if (settings_.encoders)
    h264_ = make_live_h264(*settings_.encoders, {[this](LivePiece piece) {
      // Every piece goes, in order: a page's player needs each fragment after its key frame.
      std::lock_guard<std::mutex> lock(mutex_);
      pieces_.push_back(std::move(piece));
      post_batch();
    }});
#endif
}

WebState::~WebState() = default;

// On the worker that converted the frame, in its camera's lane (intake.h): a camera's frames
// come here one at a time and in order, so the forms its clients want are made in the same pass,
// with no second hand-off to another worker.
void WebState::publish(std::shared_ptr<const CameraFrame> frame) {
  auto encoded = std::make_shared<EncodedFrame>(std::move(frame));
  const std::string& camera = encoded->frame().camera_id;
  Wants wanted;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wanted = wants(camera);
  }
  try {
    if (wanted.jpeg) make(*encoded, Form::kJpeg);
    if (wanted.live) make(*encoded, Form::kLive);
  } catch (const std::exception& e) {
    // The outlets after this one still get the frame; the clients wait for the next.
    log_error("web", "camera %s: %s", camera.c_str(), e.what());
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Asked again under the lock that a new watcher takes the waiting frame under: a frame left
  // unposted is one that no watcher of now wants at once.
  const bool wake = wants(camera) != Wants{} || announced_.insert(camera).second;
  arrivals_[camera] = std::move(encoded);
  if (wake) post_batch();
}

void WebState::take_waiting(const std::string& camera, Feed& feed) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A posted batch brings it, and announces a camera's first.
  if (batch_posted_) return;
  const auto waiting = arrivals_.find(camera);
  if (waiting == arrivals_.end()) return;
  feed.latest = std::move(waiting->second);
  arrivals_.erase(waiting);
}

// One wake-up of the server's thread takes every camera's newest frame and every piece that came
// meanwhile. Posted under the lock, so that a forget() after a frame comes after its batch.
void WebState::post_batch() {
  if (std::exchange(batch_posted_, true)) return;
  boost::asio::post(io_, [this] { take_arrivals(); });
}

WebState::Wants WebState::wants(const std::string& camera) const {
  const auto count = [&camera](const std::map<std::string, int>& clients) {
    const auto found = clients.find(camera);
    return found != clients.end() && found->second > 0;
  };
  return {count(wanted_.mjpeg), count(wanted_.live_raw)};
}

void WebState::take_arrivals() {
  std::map<std::string, std::shared_ptr<EncodedFrame>> batch;
  std::vector<LivePiece> pieces;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    batch.swap(arrivals_);
    pieces.swap(pieces_);
    batch_posted_ = false;
  }
  for (const LivePiece& piece : pieces) offer_h264(piece);
  bool first = false;
  for (auto& entry : batch) first |= on_frame(std::move(entry.second));
  // Cameras that came together are told to the pages once.
  if (first) broadcast_cameras();
}

void WebState::forget(const std::string& camera) {
  if (settings_.metrics) settings_.metrics->forget(camera);
  // A frame of the camera that waits for the server's thread goes with it; one published after
  // this call is a new camera's, and its first frame announces it.
  std::lock_guard<std::mutex> lock(mutex_);
  arrivals_.erase(camera);
  announced_.erase(camera);
  boost::asio::post(io_, [this, camera] {
    // The pages that showed it show it no more.
    for (auto& [client, watch] : std::map<std::shared_ptr<LiveClient>, LiveWatch>(live_)) {
      if (watch.count(camera) == 0) continue;
      LiveWatch without = watch;
      without.erase(camera);
      watch_live(client, std::move(without));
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
                      settings_.in_motion ? settings_.in_motion() : std::map<std::string, bool>{},
                      {settings_.camera_port, local_ipv4_addresses()});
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
    const auto viewers = live_viewers_.find(camera.id);
    if (viewers != live_viewers_.end()) counts.live = viewers->second;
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
  {
    // Newer than the feed's, when it waits.
    std::lock_guard<std::mutex> lock(mutex_);
    const auto waiting = arrivals_.find(camera);
    if (waiting != arrivals_.end() && waiting->second) return waiting->second;
  }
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
  take_waiting(camera, feed);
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
  live_.emplace(client, LiveWatch{});
  client->offer_cameras(std::make_shared<const std::string>(cameras_body()));
  if (!ticking_) tick_while_live();
}

// The pages learn each second how the cameras are (a camera falls silent with no frame to say
// so); with no page open the server's thread sleeps until a client or a frame comes.
void WebState::tick_while_live() {
  ticking_ = true;
  tick_.expires_after(std::chrono::seconds(1));
  tick_.async_wait([this](const boost::system::error_code& ec) {
    ticking_ = false;
    if (ec || live_.empty()) return;
    broadcast_cameras();
    tick_while_live();
  });
}

void WebState::leave_live(const std::shared_ptr<LiveClient>& client) {
  if (live_.count(client) == 0) return;
  watch_live(client, {});
  live_.erase(client);
}

bool WebState::is_camera(const std::string& camera) const {
  const auto cameras = settings_.cameras().cameras;
  return std::any_of(cameras.begin(), cameras.end(),
                     [&camera](const CameraHealth& c) { return c.id == camera; });
}

void WebState::watch_live(const std::shared_ptr<LiveClient>& client, LiveWatch watch) {
  const auto found = live_.find(client);
  if (found == live_.end()) return;
  const LiveWatch before = std::exchange(found->second, std::move(watch));
  const LiveWatch& after = found->second;
  for (const auto& [id, form] : before) {
    if (after.count(id) == 0 && --live_viewers_[id] == 0) live_viewers_.erase(id);
    if (h264_ && form == LiveForm::kH264 && !shows(after, id, LiveForm::kH264)) {
      client->drop_h264(id);
      if (--h264_viewers_[id] == 0) {
        h264_viewers_.erase(id);
        h264_->unwatch(id);
      }
    }
    if (form == LiveForm::kRaw && !shows_raw(after, id)) {
      client->drop_frames(id);
      std::lock_guard<std::mutex> lock(mutex_);
      if (--wanted_.live_raw[id] == 0) wanted_.live_raw.erase(id);
    }
  }
  for (const auto& [id, form] : after) {
    if (before.count(id) == 0) ++live_viewers_[id];
    if (h264_ && form == LiveForm::kH264 && !shows(before, id, LiveForm::kH264)) {
      // Its stream from the next key frame, made promptly.
      if (h264_viewers_[id]++ == 0)
        h264_->watch(id);
      else
        h264_->key_frame(id);
    }
    if (form != LiveForm::kRaw || shows_raw(before, id)) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++wanted_.live_raw[id];
    }
    // Its newest frame at once, made now when nobody wanted it raw before.
    const std::shared_ptr<EncodedFrame> newest = latest(id);
    if (!newest) continue;
    const std::string camera = id;
    when_made(newest, Form::kLive, [this, newest, client, camera] {
      const auto still = live_.find(client);
      if (newest->made(Form::kLive) && is_latest(newest) && still != live_.end() &&
          shows_raw(still->second, camera))
        client->offer_frame(newest);
    });
  }
}

void WebState::offer_live(const std::shared_ptr<EncodedFrame>& frame) {
  if (!frame->made(Form::kLive) || !is_latest(frame)) return;
  const std::string& camera = frame->frame().camera_id;
  std::vector<std::shared_ptr<LiveClient>> shown_raw;
  for (const auto& [client, watch] : live_)
    if (shows_raw(watch, camera)) shown_raw.push_back(client);
  for (const auto& client : shown_raw) client->offer_frame(frame);
}

void WebState::offer_h264(const LivePiece& piece) {
  std::vector<std::shared_ptr<LiveClient>> shown;
  for (const auto& [client, watch] : live_)
    if (shows(watch, piece.camera, LiveForm::kH264)) shown.push_back(client);
  if (shown.empty()) {
    h264_inits_.erase(piece.camera);
    return;
  }
  auto& [made_of, init] = h264_inits_[piece.camera];
  if (made_of != piece.init) {
    made_of = piece.init;
    init = std::make_shared<const std::string>(
        live_h264_message(piece.camera, LivePieceKind::kInit, *piece.init));
  }
  const auto fragment = std::make_shared<const std::string>(
      live_h264_message(piece.camera, LivePieceKind::kFragment, *piece.fragment));
  for (const auto& client : shown) client->offer_h264(piece.camera, init, fragment, piece.key);
}

void WebState::h264_fell_behind(const std::string& camera) {
  if (h264_ && h264_viewers_.count(camera) != 0) h264_->key_frame(camera);
}

void WebState::broadcast_cameras() {
  if (live_.empty()) return;
  const auto body = std::make_shared<const std::string>(cameras_body());
  std::vector<std::shared_ptr<LiveClient>> clients;
  for (const auto& entry : live_) clients.push_back(entry.first);
  for (const auto& client : clients) client->offer_cameras(body);
}

void WebState::clear() {
  // No piece of H.264 comes after this.
  h264_.reset();
  tick_.cancel();
  work_.close();
  waiting_.clear();
  feeds_.clear();
  live_.clear();
}

bool WebState::on_frame(std::shared_ptr<EncodedFrame> frame) {
  Feed& feed = feeds_[frame->frame().camera_id];
  const bool first = !feed.latest;
  feed.latest = frame;
  if (!feed.watchers.empty()) {
    // The JPEG is made unless the first watcher came while the frame was encoded.
    feed.offering = frame;
    when_made(frame, Form::kJpeg, [this, frame] { offer_jpeg(frame); });
  }
  bool raw;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    raw = wants(frame->frame().camera_id).live;
  }
  if (raw) when_made(frame, Form::kLive, [this, frame] { offer_live(frame); });
  return first;
}

}  // namespace hub
