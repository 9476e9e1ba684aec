#include "hub/client_socket.h"

namespace hub {
namespace {

// Kernel buffer for each client's outgoing bytes: a few frames, so that a client that stops
// reading fills it within seconds and is cut, and a thousand clients hold little memory.
constexpr int kSendBuffer = 128 * 1024;

}  // namespace

void tune_for_streaming(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  socket.set_option(boost::asio::socket_base::send_buffer_size(kSendBuffer), ignored);
}

}  // namespace hub
