// The viewer's intake: start-up of the receiving socket and the assembly of whole frames from it.
#pragma once

#include <array>
#include <cstdint>

#include <opencv2/core.hpp>

#include "intake/frame_assembler.h"
#include "intake/socket.h"
#include "intake/wire_format.h"

namespace intake {

// Kernel receive buffer asked for: about 100 frames, so that a stream at 30 fps survives the
// first window opening (a quarter of a second during which nothing is read).
constexpr int RECEIVE_SOCKET_BUFFER = 4 * 1024 * 1024;

// Room for one datagram: anything longer than a full slice is dropped whatever its length, and
// the socket reports the real length of what did not fit.
constexpr std::size_t RECEIVE_BUFFER_SIZE = 2000;

// Prints the start-up lines, starts the socket layer and binds a UDP socket to RECEIVE_PORT on
// every local IPv4 interface. On failure prints the failure's message and ends the process with
// status 1.
net::UdpSocket start_receiver();

// Reads datagrams from a socket and assembles frames from them.
class FrameReceiver {
 public:
  explicit FrameReceiver(net::UdpSocket& socket) noexcept : socket_(socket) {}

  // Blocks until a frame is complete in `frame` (FRAME_BYTES bytes). Broken frames and dropped
  // datagrams are absorbed here; only a failing receive comes back.
  net::SysError next_frame(std::uint8_t* frame) noexcept;

  const FrameAssembler& assembler() const noexcept { return assembler_; }

 private:
  net::UdpSocket& socket_;
  FrameAssembler assembler_;
  std::array<std::uint8_t, RECEIVE_BUFFER_SIZE> buf_{};
};

// Returns the next complete frame as a new 120x160 CV_8UC2 image. A failing receive ends the
// process with status 1 and no message.
cv::Mat assemble_frame(FrameReceiver& receiver);

}  // namespace intake
