#include "hub/web/live_client.h"

#include "hub/web/web_state.h"

namespace hub {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

}  // namespace

LiveClient::LiveClient(WebState& state, asio::ip::tcp::socket socket,
                       std::unique_ptr<ClientSlots::Slot> slot)
    : state_(state),
      ws_(std::move(socket)),
      slot_(std::move(slot)),
      deadline_(state.io(), ws_.next_layer()) {}

void LiveClient::start(http::request<http::empty_body> request) {
  tune_for_streaming(ws_.next_layer());
  websocket::stream_base::timeout timeout{};
  timeout.handshake_timeout = kHeadTimeout;
  timeout.idle_timeout = websocket::stream_base::none();
  timeout.keep_alive_pings = false;
  ws_.set_option(timeout);
  ws_.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& response) { response.set(http::field::server, "frame-hub"); }));
  // The page sends nothing longer than its requests; a longer message ends the read, and the
  // client.
  ws_.read_message_max(kLiveRequestMax);
  writing_ = true;
  auto self = shared_from_this();
  ws_.async_accept(request, [self](const boost::system::error_code& ec) {
    self->writing_ = false;
    if (ec) return self->close();
    self->state_.join_live(self);
    self->read_requests();
  });
}

void LiveClient::offer_cameras(std::shared_ptr<const std::string> json) {
  cameras_ = std::move(json);
  write_next();
}

void LiveClient::offer_frame(std::shared_ptr<EncodedFrame> frame) {
  frames_[frame->frame().camera_id] = std::move(frame);
  write_next();
}

void LiveClient::drop_frames(const std::string& camera) { frames_.erase(camera); }

void LiveClient::close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws_).close(ignored);
  deadline_.cancel();
  state_.leave_live(shared_from_this());
}

void LiveClient::write_next() {
  if (writing_ || closed_) return;
  const std::string* message = nullptr;
  if (cameras_) {
    text_in_flight_ = std::move(cameras_);
    message = text_in_flight_.get();
    ws_.text(true);
  } else if (!frames_.empty()) {
    // Cameras take turns, so that one camera's frames never hold back another's.
    auto next = frames_.upper_bound(last_camera_);
    if (next == frames_.end()) next = frames_.begin();
    last_camera_ = next->first;
    frame_in_flight_ = std::move(next->second);
    frames_.erase(next);
    message = &frame_in_flight_->live_message();
    ws_.binary(true);
  } else {
    return;
  }
  writing_ = true;
  auto self = shared_from_this();
  deadline_.waiting([self] { self->close(); });
  ws_.async_write(
      asio::buffer(*message), [self](const boost::system::error_code& ec, std::size_t sent) {
        self->deadline_.done();
        // A frame's message counts for its camera; the cameras' health for none.
        HubMetrics* metrics = self->state_.settings().metrics;
        if (metrics && self->frame_in_flight_)
          metrics->add_bytes_sent(self->frame_in_flight_->frame().camera_id, "live", sent);
        self->writing_ = false;
        self->text_in_flight_.reset();
        self->frame_in_flight_.reset();
        if (ec) return self->close();
        self->write_next();
      });
}

void LiveClient::read_requests() {
  auto self = shared_from_this();
  ws_.async_read(incoming_, [self](const boost::system::error_code& ec, std::size_t) {
    if (ec || !self->ws_.got_text()) return self->close();
    const std::string message = beast::buffers_to_string(self->incoming_.data());
    self->incoming_.clear();
    self->on_request(message);
    if (!self->closed_) self->read_requests();
  });
}

void LiveClient::on_request(const std::string& message) {
  if (!budget_.spend(state_.settings().clock->steady())) return close();
  std::optional<LiveWatch> watch = parse_live_request(
      message, [this](const std::string& id) { return state_.is_camera(id); }, state_.h264());
  if (!watch) return close();
  state_.watch_live(shared_from_this(), std::move(*watch));
}

}  // namespace hub
