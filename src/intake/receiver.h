// The viewer's intake: start-up of the receiving socket and the assembly of whole frames from it.
#pragma once

#include <cstddef>
#include <cstdint>

#include <opencv2/core.hpp>

#include "intake/datagram_batch.h"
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

  const FrameAssembler& assembler() const noexcept { return assembler_; }

 private:
  net::UdpSocket& socket_;
  FrameAssembler assembler_;
  net::DatagramBatch batch_;
  std::size_t next_ = 0;  // first datagram of batch_ not yet given to the assembler
  // When batch_ was received: the arrival time of all of its datagrams.
  FrameAssembler::Clock::time_point received_at_{};
};

// Fills `rimg` with the next complete frame, (re)creating it as a 120x160 CV_8UC2 image first when
// it is not one; an image kept from the previous frame is reused without allocation. A failing
// receive ends the process with status 1 and no message.
void assemble_frame(FrameReceiver& receiver, cv::Mat& rimg);

}  // namespace intake
