/*
 * Feeds batched datagrams to the assembler until one completes a frame.
 */
#include "intake/frame_receiver.h"

namespace intake {

net::SysError FrameReceiver::next_frame(std::uint8_t* frame) noexcept {
  for (;;) {
    if (next_ == batch_.size()) {
      next_ = 0;
      if (net::SysError error = batch_.receive(socket_)) return error;
    }
    // Advanced before the push, so a completing datagram is not fed twice.
    const std::size_t i = next_++;
    if (assembler_.push(batch_.data(i), batch_.received(i), frame) == wire::Outcome::kComplete)
      return {};
  }
}

}  // namespace intake
