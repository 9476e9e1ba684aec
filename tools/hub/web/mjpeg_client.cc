#include "hub/web/mjpeg_client.h"

#include <algorithm>
#include <cstring>

#include "hub/web/web_state.h"

namespace hub {
namespace {

namespace asio = boost::asio;

const char* const kMjpegHead =
    "HTTP/1.1 200 OK\r\n"
    "Server: frame-hub\r\n"
    "Content-Type: multipart/x-mixed-replace;boundary=frame\r\n"
    "Cache-Control: no-cache, no-store\r\n"
    "Pragma: no-cache\r\n"
    "Connection: close\r\n"
    "\r\n";

}  // namespace

MjpegClient::MjpegClient(WebState& state, ClientStream stream, std::string camera,
                         std::unique_ptr<ClientSlots::Slot> slot)
    : state_(state),
      stream_(std::move(stream)),
      camera_(std::move(camera)),
      slot_(std::move(slot)),
      deadline_(state.io(), stream_.socket()),
      repeat_(state.io()) {}

void MjpegClient::start() {
  tune_for_streaming(stream_.socket());
  boost::system::error_code ec;
  if (stream_.socket().non_blocking(true, ec)) return close();
  pending_ = state_.watch(camera_, shared_from_this());
  read_until_closed();
  last_part_ = std::chrono::steady_clock::now();
  repeat_when_silent();
  write({asio::buffer(kMjpegHead, std::strlen(kMjpegHead))});
  write_next();
}

void MjpegClient::offer(std::shared_ptr<EncodedFrame> frame) {
  pending_ = std::move(frame);
  if (!writing_) write_next();
}

void MjpegClient::close() {
  if (closed_) return;
  closed_ = true;
  stream_.close();
  deadline_.cancel();
  repeat_.cancel();
  state_.unwatch(camera_, shared_from_this());
}

void MjpegClient::write_next() {
  if (closed_ || writing_ || !pending_) return;
  in_flight_ = std::move(pending_);
  last_part_ = std::chrono::steady_clock::now();
  const std::string& jpeg = in_flight_->jpeg();
  part_head_ =
      "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg.size()) +
      "\r\n\r\n";
  write({asio::buffer(part_head_), asio::buffer(jpeg), asio::buffer("\r\n", 2)});
}

// Writes at once what the socket takes, which is all of it while the client keeps up: then a
// frame costs one system call and nothing waits. The rest, if any, is written as the client
// reads, with the next frame waiting in `pending_`.
void MjpegClient::write(std::vector<asio::const_buffer> buffers) {
  boost::system::error_code error;
  std::size_t written = stream_.write_now(buffers, error);
  if (error && error != asio::error::would_block) return close();
  count_sent(written);
  while (!buffers.empty() && written >= buffers.front().size()) {
    written -= buffers.front().size();
    buffers.erase(buffers.begin());
  }
  if (buffers.empty()) {
    in_flight_.reset();
    return;
  }
  buffers.front() += written;
  writing_ = true;
  auto self = shared_from_this();
  deadline_.waiting([self] { self->close(); });
  asio::async_write(stream_, buffers,
                    [self](const boost::system::error_code& ec, std::size_t sent) {
                      self->deadline_.done();
                      self->count_sent(sent);
                      self->writing_ = false;
                      self->in_flight_.reset();
                      if (ec) return self->close();
                      self->write_next();
                    });
}

void MjpegClient::count_sent(std::size_t bytes) const {
  if (HubMetrics* metrics = state_.settings().metrics)
    metrics->add_bytes_sent(camera_, "mjpeg", bytes);
}

// A client sends nothing after its request: reading only learns when it goes away.
void MjpegClient::read_until_closed() {
  auto self = shared_from_this();
  stream_.async_read_some(asio::buffer(discard_),
                          [self](const boost::system::error_code& ec, std::size_t) {
                            if (ec) return self->close();
                            self->read_until_closed();
                          });
}

// Checks when kRepeatAfter has passed since the last part began; one timer per client, not re-armed
// per frame.
void MjpegClient::repeat_when_silent() {
  const auto now = std::chrono::steady_clock::now();
  repeat_.expires_at(std::max(last_part_ + kRepeatAfter, now + std::chrono::milliseconds(100)));
  auto self = shared_from_this();
  repeat_.async_wait([self](const boost::system::error_code& ec) {
    if (ec || self->closed_) return;
    const bool silent = std::chrono::steady_clock::now() - self->last_part_ >= kRepeatAfter;
    if (silent) {
      // A write that waits is the write deadline's to judge; a camera with no frame yet has
      // nothing to repeat. Either way, looked at again after kRepeatAfter.
      if (!self->writing_ && !self->pending_)
        if (auto latest = self->state_.latest(self->camera_)) self->offer(std::move(latest));
      self->last_part_ = std::chrono::steady_clock::now();
    }
    self->repeat_when_silent();
  });
}

}  // namespace hub
