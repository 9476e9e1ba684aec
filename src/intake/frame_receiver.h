// Frames from a socket: reads datagrams and feeds them to a FrameAssembler until one is whole.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/datagram_batch.h"
#include "net/socket.h"
#include "wire/frame_assembler.h"

namespace intake {

// Room for one datagram: anything longer than a full slice is dropped whatever its length, and
// the socket reports the real length of what did not fit.
constexpr std::size_t RECEIVE_BUFFER_SIZE = 2000;

// Datagrams taken from the socket per system call at most: more than a frame, so that a backlog
// (after the window opened, or a busy desktop) drains in few calls.
constexpr std::size_t RECEIVE_BATCH = 64;

// Reads datagrams from a socket in batches and assembles frames from them.
class FrameReceiver {
 public:
  explicit FrameReceiver(net::UdpSocket& socket)
      : socket_(socket), batch_(RECEIVE_BATCH, RECEIVE_BUFFER_SIZE) {}

  // Blocks until a frame is complete in `frame` (FRAME_BYTES bytes). Broken frames and dropped
  // datagrams are absorbed here; only a failing receive comes back. Datagrams received after the
  // one that completed the frame stay for the next call, so frames are cut exactly where one
  // datagram at a time would cut them.
  net::SysError next_frame(std::uint8_t* frame) noexcept;

  const wire::FrameAssembler& assembler() const noexcept { return assembler_; }

 private:
  net::UdpSocket& socket_;
  wire::FrameAssembler assembler_;
  net::DatagramBatch batch_;
  std::size_t next_ = 0;  // first datagram of batch_ not yet given to the assembler
};

}  // namespace intake
