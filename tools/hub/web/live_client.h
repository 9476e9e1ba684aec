// The live page's WebSocket: the cameras' health as text, each camera's frames as binary
// messages; per camera only the newest frame waits while a write is in progress.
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
#include "hub/web/client_stream.h"
#include "hub/web/encoded_frame.h"

namespace hub {

class WebState;

class LiveClient : public std::enable_shared_from_this<LiveClient> {
 public:
  LiveClient(WebState& state, ClientStream stream, std::unique_ptr<ClientSlots::Slot> slot);

  // Completes the WebSocket handshake of `request`, then joins the live clients.
  void start(boost::beast::http::request<boost::beast::http::empty_body> request);
  void offer_cameras(std::shared_ptr<const std::string> json);
  void offer_frame(std::shared_ptr<EncodedFrame> frame);
  void close();

 private:
  void write_next();
  void read_until_closed();

  WebState& state_;
  boost::beast::websocket::stream<ClientStream> ws_;
  std::unique_ptr<ClientSlots::Slot> slot_;
  WriteDeadline deadline_;
  boost::beast::flat_buffer incoming_;
  std::shared_ptr<const std::string> cameras_;
  std::map<std::string, std::shared_ptr<EncodedFrame>> frames_;
  std::string last_camera_;
  std::shared_ptr<const std::string> text_in_flight_;
  std::shared_ptr<EncodedFrame> frame_in_flight_;
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace hub
