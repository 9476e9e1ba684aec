// One MJPEG client: a camera as multipart JPEG, a part per frame, the newest frame whenever the
// previous part is written, at most one frame waiting. While the camera is silent the newest
// part is sent again every kRepeatAfter, so that a client that vanished is found and cut and a
// recorder that expects data keeps its connection.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio.hpp>

#include "hub/base/client_slots.h"
#include "hub/web/client_socket.h"
#include "hub/web/client_stream.h"
#include "hub/web/encoded_frame.h"

namespace hub {

class WebState;

class MjpegClient : public std::enable_shared_from_this<MjpegClient> {
 public:
  static constexpr std::chrono::seconds kRepeatAfter{5};

  MjpegClient(WebState& state, ClientStream stream, std::string camera,
              std::unique_ptr<ClientSlots::Slot> slot);

  // Sends the response head and joins the camera's watchers.
  void start();
  // The camera's newest frame, sent when the client has taken the one before.
  void offer(std::shared_ptr<EncodedFrame> frame);
  void close();

 private:
  void write_next();
  void write(std::vector<boost::asio::const_buffer> buffers);
  void count_sent(std::size_t bytes) const;  // for /metrics
  void read_until_closed();
  void repeat_when_silent();

  WebState& state_;
  ClientStream stream_;
  std::string camera_;
  std::unique_ptr<ClientSlots::Slot> slot_;
  WriteDeadline deadline_;
  boost::asio::steady_timer repeat_;
  std::chrono::steady_clock::time_point last_part_;
  std::shared_ptr<EncodedFrame> pending_;
  std::shared_ptr<EncodedFrame> in_flight_;
  std::string part_head_;
  std::array<char, 512> discard_{};
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace hub
