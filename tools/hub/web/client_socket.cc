#include "hub/web/client_socket.h"

#ifndef _WIN32
#include <netinet/in.h>
#include <netinet/tcp.h>
#endif

#include "hub/web/tcp_progress.h"

namespace hub {
namespace {

// Unsent bytes below which a streaming socket counts as writable. The socket's buffer itself is
// left to the kernel's tuning, so a fast client is not held back; only the queue of bytes not yet
// sent stays this short.
constexpr int kUnsentLowWater = 16 * 1024;

}  // namespace

void WriteDeadline::note_progress() {
  last_progress_ = Clock::now();
  acked_ = tcp_bytes_acked(socket_.native_handle());
}

bool WriteDeadline::took_bytes() {
  const std::uint64_t acked = tcp_bytes_acked(socket_.native_handle());
  if (acked == acked_) return false;
  acked_ = acked;
  last_progress_ = Clock::now();
  return true;
}

void tune_for_streaming(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
#ifdef TCP_NOTSENT_LOWAT
  socket.set_option(
      boost::asio::detail::socket_option::integer<IPPROTO_TCP, TCP_NOTSENT_LOWAT>(kUnsentLowWater),
      ignored);
#else
  // Windows has no low-water mark for unsent bytes: a send buffer of that size keeps the queue
  // as short, at the cost of a slower stream to a distant client.
  socket.set_option(boost::asio::socket_base::send_buffer_size(kUnsentLowWater), ignored);
#endif
}

}  // namespace hub
