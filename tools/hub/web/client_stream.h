// A client's connection as every writer of the web server uses it: plain TCP, or TLS over TCP
// with --tls-cert (Linux). One type, so that the HTTP connection, the MJPEG and the live clients
// read and write alike over both, and a connection is handed from one to the next with its TLS
// session. Its TCP layer is a Beast tcp_stream, whose time limits bound a request head and the
// linger at the end; its socket is what the write deadline and the send queue's settings look at
// (client_socket.h).
//
// Under TLS the bounds hold as over TCP: the stream encrypts one TLS record (at most 16 KiB) at
// a time and writes it whole before it takes more, so the hub holds at most that record beyond
// the kernel's short queue of unsent bytes, and a client that falls behind still gets the newest
// frame next. What the client's TCP acknowledges is then the encrypted bytes, as good a sign
// that it reads; and with renegotiation off (tls_certificate.cc) a write never waits for the
// client to send.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <variant>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket/teardown.hpp>

#ifndef FRAME_HUB_TLS
#define FRAME_HUB_TLS 0
#endif
#if FRAME_HUB_TLS
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#endif

namespace hub {

class ClientStream {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;
  using Tcp = boost::beast::tcp_stream;
#if FRAME_HUB_TLS
  // Beast's SSL stream gathers a write's buffers (an MJPEG part's head, its JPEG and its end; a
  // WebSocket frame's header and payload) into full records, where Asio's alone makes a record
  // of each buffer.
  using Tls = boost::beast::ssl_stream<Tcp>;
#endif

  // Plain TCP.
  explicit ClientStream(boost::asio::ip::tcp::socket socket) : stream_(Tcp(std::move(socket))) {}
#if FRAME_HUB_TLS
  // TLS with `context`'s certificate, which the stream keeps for its life; the handshake is
  // still to come (async_handshake).
  ClientStream(boost::asio::ip::tcp::socket socket,
               std::shared_ptr<boost::asio::ssl::context> context)
      : context_(std::move(context)),
        stream_(std::in_place_type<Tls>, std::move(socket), *context_) {}
#endif

  bool tls() const { return stream_.index() != 0; }
  executor_type get_executor() { return tcp().get_executor(); }
  // The TCP layer: expires_after() bounds the operations that follow, TLS's too.
  Tcp& tcp() {
    return std::visit([](auto& stream) -> Tcp& { return lowest(stream); }, stream_);
  }
  boost::asio::ip::tcp::socket& socket() { return tcp().socket(); }
  // Closes at once, without TLS's close_notify: for a client that is cut.
  void close() {
    boost::system::error_code ignored;
    socket().close(ignored);
  }

  // The handshake of a TLS stream, as the server; a plain one completes at once.
  template <typename Handler>
  void async_handshake(Handler handler) {
#if FRAME_HUB_TLS
    if (auto* tls = std::get_if<Tls>(&stream_))
      return tls->async_handshake(boost::asio::ssl::stream_base::server, std::move(handler));
#endif
    boost::asio::post(get_executor(), [handler = std::move(handler)]() mutable {
      handler(boost::system::error_code{});
    });
  }

  // Ends the sending half: TLS's close_notify, then (over TLS) the client's own close_notify or
  // the end of its connection is awaited; over TCP the shutdown is at once. `handler` gets no
  // error: the client's way of ending is its own affair.
  template <typename Handler>
  void async_shutdown_send(Handler handler) {
#if FRAME_HUB_TLS
    if (auto* tls = std::get_if<Tls>(&stream_))
      return tls->async_shutdown(
          [handler = std::move(handler)](const boost::system::error_code&) mutable { handler(); });
#endif
    boost::system::error_code ignored;
    socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    boost::asio::post(get_executor(), std::move(handler));
  }

  // Writes what the socket takes at once, without waiting: all of it while the client keeps
  // up. Over TLS nothing (would_block): a record written in part cannot be taken back, so TLS
  // writes only through async_write_some, which finishes each record it starts.
  template <typename ConstBuffers>
  std::size_t write_now(const ConstBuffers& buffers, boost::system::error_code& ec) {
    if (tls()) {
      ec = boost::asio::error::would_block;
      return 0;
    }
    return socket().write_some(buffers, ec);
  }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& into) {
          std::visit([&](auto& stream) { stream.async_read_some(into, std::move(handler)); },
                     stream_);
        },
        token, buffers);
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& from) {
          std::visit([&](auto& stream) { stream.async_write_some(from, std::move(handler)); },
                     stream_);
        },
        token, buffers);
  }

  // A WebSocket's end (Beast finds these by the stream's type): TLS's close_notify first.
  template <typename Handler>
  friend void async_teardown(boost::beast::role_type role, ClientStream& stream,
                             Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    std::visit([&](auto& layer) { async_teardown(role, layer, std::forward<Handler>(handler)); },
               stream.stream_);
  }
  // What Beast's WebSocket closes when its handshake takes too long.
  friend void beast_close_socket(ClientStream& stream) { stream.close(); }
  friend void teardown(boost::beast::role_type role, ClientStream& stream,
                       boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    std::visit([&](auto& layer) { teardown(role, layer, ec); }, stream.stream_);
  }

 private:
  static Tcp& lowest(Tcp& stream) { return stream; }
#if FRAME_HUB_TLS
  static Tcp& lowest(Tls& stream) { return stream.next_layer(); }
  std::shared_ptr<boost::asio::ssl::context> context_;
  std::variant<Tcp, Tls> stream_;
#else
  std::variant<Tcp> stream_;
#endif
};

}  // namespace hub
