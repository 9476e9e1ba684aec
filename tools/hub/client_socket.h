// What the web server's client connections share: their time limits, the deadline that cuts a
// client that stops reading, and a streaming socket's settings.
#pragma once

#include <chrono>
#include <cstdint>

#include <boost/asio.hpp>

namespace hub {

// A client must send its whole request head within this time, and the next one on a kept-alive
// connection too: a client that sends a byte now and then holds nothing for long.
constexpr std::chrono::seconds kHeadTimeout{10};
// A client that takes no bytes for this long while a write waits is cut.
constexpr std::chrono::seconds kWriteTimeout{5};
constexpr std::uint32_t kHeaderLimit = 8 * 1024;
// How long a connection that is answered and closed still waits for the client to close.
constexpr std::chrono::seconds kLingerTime{2};

// Cuts a client when a write makes no progress for kWriteTimeout: armed as a write starts,
// disarmed as it ends.
class WriteDeadline {
 public:
  explicit WriteDeadline(boost::asio::io_context& io) : timer_(io) {}
  template <typename OnExpiry>
  void arm(OnExpiry on_expiry) {
    timer_.expires_after(kWriteTimeout);
    timer_.async_wait([on_expiry](const boost::system::error_code& ec) {
      if (!ec) on_expiry();
    });
  }
  void disarm() { timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;
};

// Settings of a socket that streams frames to one client.
void tune_for_streaming(boost::asio::ip::tcp::socket& socket);

}  // namespace hub
