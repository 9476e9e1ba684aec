// The live page's WebSocket: the cameras' health as text, and the cameras the page asks for
// (live_request.h) as binary messages, in turns. A camera shown raw: its frames, only the newest
// waiting while a write is in progress. A camera shown in H.264: its MP4's pieces in order, from
// its init and a key fragment on; a page that falls more than kH264Backlog behind loses what
// waits and starts again at the next key frame. A page that sends anything but its checked
// requests is closed.
#pragma once

#include <cstddef>
#include <deque>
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
#include "hub/web/live_request.h"

namespace hub {

class WebState;

class LiveClient : public std::enable_shared_from_this<LiveClient> {
 public:
  LiveClient(WebState& state, ClientStream stream, std::unique_ptr<ClientSlots::Slot> slot);

  // Completes the WebSocket handshake of `request`, then joins the live clients.
  void start(boost::beast::http::request<boost::beast::http::empty_body> request);
  void offer_cameras(std::shared_ptr<const std::string> json);
  // How far behind a camera's H.264 may fall: fragments waiting, and their bytes.
  static constexpr std::size_t kH264Backlog = 45;  // 1.5 s at 30 fps
  static constexpr std::size_t kH264BacklogBytes = 1024 * 1024;

  void offer_frame(std::shared_ptr<EncodedFrame> frame);
  // The camera's frame that waits, if any, is not sent: the page no longer shows it raw.
  void drop_frames(const std::string& camera);
  // A piece of the camera's MP4 as messages (live_message_h264()): the init of its stream and a
  // fragment, which begins with a key frame when `key`.
  void offer_h264(const std::string& camera, std::shared_ptr<const std::string> init,
                  std::shared_ptr<const std::string> fragment, bool key);
  // What waits of the camera's H.264 is not sent: the page no longer shows it so.
  void drop_h264(const std::string& camera);
  void close();

 private:
  void write_next();
  void read_requests();
  // A text message from the page: its request when it is one, else the end of the client.
  void on_request(const std::string& message);

  WebState& state_;
  boost::beast::websocket::stream<ClientStream> ws_;
  std::unique_ptr<ClientSlots::Slot> slot_;
  WriteDeadline deadline_;
  boost::beast::flat_buffer incoming_;
  LiveRequestBudget budget_;
  // What the hub offers, the page's first message: {"live":{"h264":true|false}}.
  std::shared_ptr<const std::string> offer_;
  std::shared_ptr<const std::string> cameras_;
  std::map<std::string, std::shared_ptr<EncodedFrame>> frames_;
  struct H264Queue {
    std::shared_ptr<const std::string> init;  // the stream's init the page was sent last
    std::deque<std::shared_ptr<const std::string>> waiting;
    std::size_t bytes = 0;
  };
  std::map<std::string, H264Queue> h264_;
  std::string last_camera_;
  // What is being written: the cameras' health, a frame, or a piece of a camera's MP4.
  std::shared_ptr<const std::string> text_in_flight_;
  std::shared_ptr<EncodedFrame> frame_in_flight_;
  std::shared_ptr<const std::string> piece_in_flight_;
  std::string camera_in_flight_;
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace hub
