// Frames from a socket: reads datagrams and feeds them to a FrameAssembler until one is whole.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "intake/frame_assembler.h"
#include "intake/socket.h"

namespace intake {

// Room for one datagram: anything longer than a full slice is dropped whatever its length, and
// the socket reports the real length of what did not fit.
constexpr std::size_t RECEIVE_BUFFER_SIZE = 2000;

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

}  // namespace intake
