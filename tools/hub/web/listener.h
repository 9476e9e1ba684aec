// Accepts the web server's connections: each one that gets a client slot becomes an
// HttpConnection; one past --max-clients, or past its address's share of them, is refused.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio.hpp>

namespace hub {

class WebState;

class Listener {
 public:
  // Listens on the settings' address and port. Throws std::runtime_error, with what to do
  // instead, when it cannot.
  Listener(WebState& state, boost::asio::io_context& io);

  void start() { accept(); }
  std::uint16_t port() const { return port_; }

 private:
  void accept();

  WebState& state_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer pause_;
  std::uint16_t port_ = 0;
};

}  // namespace hub
