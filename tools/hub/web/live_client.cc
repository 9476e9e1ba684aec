#include "hub/web/live_client.h"

#include "hub/web/web_state.h"

namespace hub {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

}  // namespace

LiveClient::LiveClient(WebState& state, ClientStream stream,
                       std::unique_ptr<ClientSlots::Slot> slot)
    : state_(state),
      ws_(std::move(stream)),
      slot_(std::move(slot)),
      deadline_(state.io(), ws_.next_layer().socket()) {}

void LiveClient::start(http::request<http::empty_body> request) {
  tune_for_streaming(ws_.next_layer().socket());
  websocket::stream_base::timeout timeout{};
  timeout.handshake_timeout = kHeadTimeout;
  timeout.idle_timeout = websocket::stream_base::none();
  timeout.keep_alive_pings = false;
  ws_.set_option(timeout);
  ws_.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& response) { response.set(http::field::server, "frame-hub"); }));
  // The page sends nothing but control frames.
  ws_.read_message_max(4096);
  writing_ = true;
  auto self = shared_from_this();
  ws_.async_accept(request, [self](const boost::system::error_code& ec) {
    self->writing_ = false;
    if (ec) return self->close();
    self->state_.join_live(self);
    self->read_until_closed();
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

void LiveClient::close() {
  if (closed_) return;
  closed_ = true;
  ws_.next_layer().close();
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

void LiveClient::read_until_closed() {
  auto self = shared_from_this();
  ws_.async_read(incoming_, [self](const boost::system::error_code& ec, std::size_t) {
    if (ec) return self->close();
    self->incoming_.clear();
    self->read_until_closed();
  });
}

}  // namespace hub
