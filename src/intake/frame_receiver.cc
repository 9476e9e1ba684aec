#include "intake/frame_receiver.h"

namespace intake {

net::SysError FrameReceiver::next_frame(std::uint8_t* frame) noexcept {
  for (;;) {
    if (next_ == batch_.size()) {
      next_ = 0;
      if (net::SysError error = batch_.receive(socket_)) return error;
      received_at_ = FrameAssembler::Clock::now();
    }
    const std::size_t i = next_++;
    const net::Received& received = batch_.received(i);
    if (assembler_.push(batch_.data(i), received.length, received.sender, received_at_, frame) ==
        Outcome::kComplete)
      return {};
  }
}

}  // namespace intake
