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
// A client that takes no byte for this long while a write waits for it is cut.
constexpr std::chrono::seconds kWriteTimeout{5};
constexpr std::uint32_t kHeaderLimit = 8 * 1024;
// How long a connection that is answered and closed still waits for the client to close.
constexpr std::chrono::seconds kLingerTime{2};

// Cuts a client that takes no byte for kWriteTimeout while a write waits for it. Progress is what
// the client's TCP acknowledges, so a steady reader is served however long one part takes it.
// The check runs on the connection's thread and asks whether a write still waits, so a write
// that has just finished never trips it. One timer, armed only while writes wait.
class WriteDeadline {
 public:
  WriteDeadline(boost::asio::io_context& io, boost::asio::ip::tcp::socket& socket)
      : timer_(io), socket_(socket) {}

  // A write waits for the client: `on_stall` runs once it has taken no byte for kWriteTimeout.
  template <typename OnStall>
  void waiting(OnStall on_stall) {
    waiting_ = true;
    note_progress();
    if (!armed_) check_later(std::move(on_stall));
  }
  // The write is done. The timer lets go of its check (and what `on_stall` holds) at once, so
  // that a connection ends as soon as nothing else holds it.
  void done() {
    waiting_ = false;
    armed_ = false;
    timer_.cancel();
  }
  // For good: the client is closed.
  void cancel() { done(); }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kCheckEvery{1};

  void note_progress();
  // Whether the client took bytes since the last look.
  bool took_bytes();

  template <typename OnStall>
  void check_later(OnStall on_stall) {
    armed_ = true;
    timer_.expires_after(kCheckEvery);
    timer_.async_wait([this, on_stall](const boost::system::error_code& ec) {
      // Cancelled: done() has cleared `armed_`, and waiting() may have armed the timer again.
      if (ec) return;
      armed_ = false;
      if (!waiting_) return;
      if (!took_bytes() && Clock::now() - last_progress_ >= kWriteTimeout) return on_stall();
      check_later(on_stall);
    });
  }

  boost::asio::steady_timer timer_;
  boost::asio::ip::tcp::socket& socket_;
  Clock::time_point last_progress_;
  std::uint64_t acked_ = 0;
  bool waiting_ = false;
  bool armed_ = false;
};

// Settings of a socket that streams frames to one client: no delay, and "writable" only once
// what the socket holds unsent is less than a frame or so, so that a client that falls behind is
// seen at once and gets the newest frame next rather than a queue of old ones. Every HTTP
// connection gets them too: a large answer then waits in the hub rather than in the kernel's
// buffers, where a client that stopped reading would take it whole in the deadline's eyes.
void tune_for_streaming(boost::asio::ip::tcp::socket& socket);

}  // namespace hub
