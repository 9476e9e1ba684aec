#include "intake/frame_receiver.h"

namespace intake {

net::SysError FrameReceiver::next_frame(std::uint8_t* frame) noexcept {
  for (;;) {
    net::Received received;
    if (net::SysError error = socket_.receive(buf_.data(), buf_.size(), received)) return error;
    if (assembler_.push(buf_.data(), received.length, received.sender, FrameAssembler::Clock::now(),
                        frame) == Outcome::kComplete)
      return {};
  }
}

}  // namespace intake
