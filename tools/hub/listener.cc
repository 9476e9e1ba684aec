#include "hub/listener.h"

#include <cstdio>
#include <stdexcept>

#include "common/command_line.h"
#include "hub/http_connection.h"
#include "hub/web_state.h"

namespace hub {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Listener::Listener(WebState& state, asio::io_context& io)
    : state_(state), acceptor_(io), pause_(io) {
  const HttpSettings& settings = state.settings();
  boost::system::error_code ec;
  const auto address = asio::ip::make_address_v4(settings.address, ec);
  if (ec) throw tool::UsageError("--listen: \"" + settings.address + "\" is not an IPv4 address");
  const tcp::endpoint endpoint(address, settings.port);
  const auto where = settings.address + ":" + std::to_string(settings.port);
  if (acceptor_.open(endpoint.protocol(), ec) ||
      acceptor_.set_option(asio::socket_base::reuse_address(true), ec) ||
      acceptor_.bind(endpoint, ec) ||
      acceptor_.listen(asio::socket_base::max_listen_connections, ec))
    // The command line is fine; the system says no (the port is another program's, the address
    // not this machine's): status 1, and what to do instead.
    throw std::runtime_error("cannot serve HTTP on " + where + ": " + ec.message() +
                             "; --http-port N serves it on another port (0: any free one)");
  port_ = acceptor_.local_endpoint().port();
}

void Listener::accept() {
  acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of file descriptors, most likely: those in use must close first.
      std::fprintf(stderr, "frame-hub: accept: %s\n", ec.message().c_str());
      pause_.expires_after(std::chrono::milliseconds(100));
      pause_.async_wait([this](const boost::system::error_code& wait) {
        if (!wait) accept();
      });
      return;
    }
    if (auto slot = state_.settings().slots->take())
      std::make_shared<HttpConnection>(state_, std::move(socket), std::move(slot))->read_request();
    else
      HttpConnection::refuse(state_, std::move(socket));
    accept();
  });
}

}  // namespace hub
