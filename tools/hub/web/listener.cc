#include "hub/web/listener.h"

#include <stdexcept>

#include "common/command_line.h"
#include "hub/base/log.h"
#include "hub/web/http_connection.h"
#include "hub/web/web_state.h"
#if FRAME_HUB_TLS
#include "hub/web/tls_certificate.h"
#endif

namespace hub {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The port is the hub's alone. POSIX systems refuse a port that another socket listens on
// anyway; the option lets the hub start again at once while its old connections linger. On
// Windows the same option would let the hub take a port that another program listens on, so it
// asks for the port exclusively instead.
// Whether it failed, with `ec` saying why.
bool claim_port(tcp::acceptor& acceptor, boost::system::error_code& ec) {
#ifdef _WIN32
  using exclusive_address_use =
      asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  acceptor.set_option(exclusive_address_use(true), ec);
#else
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
#endif
  return static_cast<bool>(ec);
}

}  // namespace

Listener::Listener(WebState& state, asio::io_context& io)
    : state_(state), acceptor_(io), pause_(io) {
  const HttpSettings& settings = state.settings();
  boost::system::error_code ec;
  const auto address = asio::ip::make_address_v4(settings.address, ec);
  if (ec) throw tool::UsageError("--listen: \"" + settings.address + "\" is not an IPv4 address");
  const tcp::endpoint endpoint(address, settings.port);
  const auto where = settings.address + ":" + std::to_string(settings.port);
  if (acceptor_.open(endpoint.protocol(), ec) || claim_port(acceptor_, ec) ||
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
      log_error("web", "accept: %s", ec.message().c_str());
      pause_.expires_after(std::chrono::milliseconds(100));
      pause_.async_wait([this](const boost::system::error_code& wait) {
        if (!wait) accept();
      });
      return;
    }
    // The address counts only against the share of clients that have not given the password.
    boost::system::error_code gone;
    const auto peer = socket.remote_endpoint(gone);
    auto slot = state_.settings().slots->take(gone ? "" : peer.address().to_string());
#if FRAME_HUB_TLS
    if (TlsCertificate* tls = state_.settings().tls) {
      // No 503 over TLS: its handshake is the very work that a flood of connections asks of the
      // hub. The connection closes at once.
      if (slot)
        std::make_shared<HttpConnection>(state_, ClientStream(std::move(socket), tls->current()),
                                         std::move(slot))
            ->start();
      return accept();
    }
#endif
    if (slot)
      std::make_shared<HttpConnection>(state_, ClientStream(std::move(socket)), std::move(slot))
          ->start();
    else
      HttpConnection::refuse(state_, std::move(socket));
    accept();
  });
}

}  // namespace hub
