// One HTTP connection until it asks for a stream or the WebSocket: reads requests and answers
// them, then hands its socket to an MJPEG or live client.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "hub/client_slots.h"
#include "hub/client_socket.h"
#include "hub/web_request.h"

namespace hub {

class WebState;
struct WebAnswer;

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(WebState& state, boost::asio::ip::tcp::socket socket,
                 std::unique_ptr<ClientSlots::Slot> slot);

  void read_request();
  // A connection past --max-clients (or its address's share, ClientSlots): answered 503 and closed
  // before this returns, so that a flood of them holds no descriptor.
  static void refuse(const WebState& state, boost::asio::ip::tcp::socket socket);

 private:
  using Request = boost::beast::http::request<boost::beast::http::empty_body>;
  using Response = boost::beast::http::response<boost::beast::http::string_body>;

  void on_request(const boost::system::error_code& ec);
  void handle(Request request);
  // /events.json and an event's files, from the events' database.
  void serve_event(const WebRoute& route, const std::string& target, bool head, bool keep_alive);
  void send(std::shared_ptr<Response> response, bool head, bool keep_alive);
  void linger();
  // Makes an answer that reads the disk (a recording) on a worker, then sends it; the connection
  // waits without reading meanwhile.
  void send_from_worker(std::function<WebAnswer()> make, bool head, bool keep_alive);

  WebState& state_;
  boost::beast::tcp_stream stream_;
  // Watches an answer's write: a client that takes no byte of it for kWriteTimeout is cut, one
  // that reads slowly but steadily gets all of it however long that takes.
  WriteDeadline deadline_;
  std::unique_ptr<ClientSlots::Slot> slot_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::empty_body>> parser_;
  std::array<char, 512> discard_{};
};

}  // namespace hub
