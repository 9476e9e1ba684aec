/*
 * Feeds one live page over its WebSocket, one write at a time. What the state offers waits in a
 * member for its kind, and write_next() moves one message into an in-flight member, writes it and
 * is called again when the write ends. Text goes before pictures, and cameras take turns. Reading
 * is a loop of its own beside this, which hands each checked request to the state. Errors, late
 * writes and bad requests all end in close(). Nothing here locks, so calls and handlers must not
 * overlap.
 */
#include "hub/web/live_client.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "hub/web/web_state.h"

namespace hub {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

}  // namespace

// ws_ is declared before deadline_, so the socket that deadline_ is given exists by then. The slot
// is held until the object is destroyed, which a handler's `self` can delay past close().
LiveClient::LiveClient(WebState& state, ClientStream stream,
                       std::unique_ptr<ClientSlots::Slot> slot)
    : state_(state),
      ws_(std::move(stream)),
      slot_(std::move(slot)),
      deadline_(state.io(), ws_.next_layer().socket()) {}

void LiveClient::start(http::request<http::empty_body> request) {
  tune_for_streaming(ws_.next_layer().socket());
  // Beast's idle timeout and pings are off, so a page that has nothing to ask may stay silent; a
  // write that stalls is left to deadline_.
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
  // The handshake counts as a write, so that write_next() starts nothing before the WebSocket is
  // open.
  writing_ = true;
  auto self = shared_from_this();
  ws_.async_accept(request, [self](const boost::system::error_code& ec) {
    self->writing_ = false;
    if (ec) return self->close();
    // Set before join_live(): write_next() takes offer_ ahead of everything else, so this text
    // leaves first whatever joining offers.
    self->offer_ = std::make_shared<const std::string>(
        std::string("{\"live\":{\"h264\":") + (self->state_.h264() ? "true" : "false") + "}}");
    self->state_.join_live(self);
    self->read_requests();
  });
}

void LiveClient::offer_cameras(std::shared_ptr<const std::string> json) {
  cameras_ = std::move(json);
  write_next();
}

void LiveClient::offer_frame(std::shared_ptr<EncodedFrame> frame) {
  // Replaces a frame that still waits: of three offered during one write only the third is sent.
  // The key is read before the assignment empties `frame`, since std::move alone moves nothing.
  frames_[frame->frame().camera_id] = std::move(frame);
  write_next();
}

void LiveClient::drop_frames(const std::string& camera) { frames_.erase(camera); }

void LiveClient::close() {
  // Closing the stream makes a pending read or write fail, and its handler calls close() again.
  if (closed_) return;
  closed_ = true;
  ws_.next_layer().close();
  deadline_.cancel();
  state_.leave_live(shared_from_this());
}

void LiveClient::offer_h264(const std::string& camera, std::shared_ptr<const std::string> init,
                            std::shared_ptr<const std::string> fragment, bool key) {
  H264Queue& queue = h264_[camera];
  // Compared by pointer, not by content. After a reset the queue's init is null, so fragments are
  // dropped here until a key one comes.
  if (queue.init != init) {
    // A page starts a stream at its init and a key frame.
    if (!key) return;
    queue.waiting.clear();
    queue.bytes = 0;
    queue.init = init;
    queue.bytes += init->size();
    queue.waiting.push_back(std::move(init));
  }
  // The init counts as a piece: with it and 44 fragments waiting, the next fragment is one too
  // many. The piece being written has left the queue and counts for nothing.
  if (queue.waiting.size() >= kH264Backlog || queue.bytes + fragment->size() > kH264BacklogBytes) {
    // Behind: what waits goes, and the page starts again at the next key frame.
    queue = {};
    state_.h264_fell_behind(camera);
    return;
  }
  queue.bytes += fragment->size();
  queue.waiting.push_back(std::move(fragment));
  write_next();
}

// The init is forgotten too, so the camera's next H.264 begins with an init and a key frame again.
void LiveClient::drop_h264(const std::string& camera) { h264_.erase(camera); }

void LiveClient::write_next() {
  if (writing_ || closed_) return;
  const std::string* message = nullptr;
  if (offer_ || cameras_) {
    text_in_flight_ = offer_ ? std::move(offer_) : std::move(cameras_);
    message = text_in_flight_.get();
    ws_.text(true);
  } else {
    // Cameras take turns, so that one camera's frames never hold back another's.
    const auto next_after = [this](const auto& pending, const auto& has) {
      // With raw frames of a and d, H.264 of b and c, and b sent last, `after` is d and c, so c
      // goes next, then d; then no id is greater and the smallest `first`, a, begins the round
      // again.
      std::optional<std::string> first, after;
      for (const auto& [id, what] : pending) {
        if (!has(what)) continue;
        if (!first) first = id;
        if (!after && id > last_camera_) after = id;
      }
      return std::make_pair(first, after);
    };
    const auto raw = next_after(frames_, [](const auto& frame) { return frame != nullptr; });
    // A queue stays in the map when it runs empty, because it remembers the init the page has.
    const auto h264 = next_after(h264_, [](const H264Queue& q) { return !q.waiting.empty(); });
    const auto earliest = [](const std::optional<std::string>& a,
                             const std::optional<std::string>& b) {
      return !a ? b : !b ? a : std::min(*a, *b);
    };
    std::optional<std::string> camera = earliest(raw.second, h264.second);
    if (!camera) camera = earliest(raw.first, h264.first);
    if (!camera) return;
    last_camera_ = camera_in_flight_ = *camera;
    ws_.binary(true);
    const auto frame = frames_.find(*camera);
    if (frame != frames_.end() && frame->second) {
      frame_in_flight_ = std::move(frame->second);
      frames_.erase(frame);
      message = &frame_in_flight_->live_message();
    } else {
      // at() finds the queue: the camera was picked from one of the two maps, and it has no raw
      // frame.
      H264Queue& queue = h264_.at(*camera);
      piece_in_flight_ = std::move(queue.waiting.front());
      queue.waiting.pop_front();
      queue.bytes -= piece_in_flight_->size();
      message = piece_in_flight_.get();
    }
  }
  writing_ = true;
  auto self = shared_from_this();
  deadline_.waiting([self] { self->close(); });
  // The buffer only points at the bytes. The in-flight member keeps them alive until the handler
  // runs, even if the camera is dropped meanwhile.
  ws_.async_write(asio::buffer(*message),
                  [self](const boost::system::error_code& ec, std::size_t sent) {
                    self->deadline_.done();
                    // A camera's message counts for it; the cameras' health for none.
                    HubMetrics* metrics = self->state_.settings().metrics;
                    // Must come before the resets below: text_in_flight_ tells the kind of
                    // message, and for text camera_in_flight_ still names an earlier camera.
                    if (metrics && !self->text_in_flight_)
                      metrics->add_bytes_sent(self->camera_in_flight_, "live", sent);
                    self->writing_ = false;
                    self->text_in_flight_.reset();
                    self->frame_in_flight_.reset();
                    self->piece_in_flight_.reset();
                    if (ec) return self->close();
                    self->write_next();
                  });
}

void LiveClient::read_requests() {
  auto self = shared_from_this();
  ws_.async_read(incoming_, [self](const boost::system::error_code& ec, std::size_t) {
    if (ec || !self->ws_.got_text()) return self->close();
    const std::string message = beast::buffers_to_string(self->incoming_.data());
    // async_read appends, so without this the next request would follow the old one in the buffer.
    self->incoming_.clear();
    self->on_request(message);
    if (!self->closed_) self->read_requests();
  });
}

void LiveClient::on_request(const std::string& message) {
  // Spent before parsing, so a client that sends too fast costs no parse: 20 requests at one
  // instant pass, the 21st closes it.
  if (!budget_.spend(state_.settings().clock->steady())) return close();
  std::optional<LiveWatch> watch = parse_live_request(
      message, [this](const std::string& id) { return state_.is_camera(id); }, state_.h264());
  if (!watch) return close();
  state_.watch_live(shared_from_this(), std::move(*watch));
}

}  // namespace hub
