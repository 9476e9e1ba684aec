// The live page's WebSocket: the cameras' health as text, and the frames of the cameras the page
// asks for (live_request.h) as binary messages; per camera only the newest frame waits while a
// write is in progress. A page that sends anything but its checked requests is closed.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "hub/base/client_slots.h"
#include "hub/web/client_socket.h"
#include "hub/web/encoded_frame.h"
#include "hub/web/live_request.h"

namespace hub {

class WebState;

class LiveClient : public std::enable_shared_from_this<LiveClient> {
 public:
  LiveClient(WebState& state, boost::asio::ip::tcp::socket socket,
             std::unique_ptr<ClientSlots::Slot> slot);

  // Completes the WebSocket handshake of `request`, then joins the live clients.
  void start(boost::beast::http::request<boost::beast::http::empty_body> request);
  void offer_cameras(std::shared_ptr<const std::string> json);
  void offer_frame(std::shared_ptr<EncodedFrame> frame);
  // The camera's frame that waits, if any, is not sent: the page no longer shows it raw.
  void drop_frames(const std::string& camera);
  void close();

 private:
  void write_next();
  void read_requests();
  // A text message from the page: its request when it is one, else the end of the client.
  void on_request(const std::string& message);

  WebState& state_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  std::unique_ptr<ClientSlots::Slot> slot_;
  WriteDeadline deadline_;
  boost::beast::flat_buffer incoming_;
  LiveRequestBudget budget_;
  std::shared_ptr<const std::string> cameras_;
  std::map<std::string, std::shared_ptr<EncodedFrame>> frames_;
  std::string last_camera_;
  std::shared_ptr<const std::string> text_in_flight_;
  std::shared_ptr<EncodedFrame> frame_in_flight_;
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace hub
