/*
 * Reads a capture, passes on the datagrams for one port and works out when each is due. A frame
 * assembler sees the same datagrams, and its outcomes advance the frame index used for timing at a
 * fixed rate.
 */
#include "replay.h"

#include <algorithm>

#include "wire/wire_format.h"

namespace sender {

Replay::Replay(const std::string& path, std::uint16_t port, std::optional<double> fps,
               Clock::time_point start)
    : reader_(path), port_(port), fps_(fps), start_(start), frame_(wire::FRAME_BYTES) {}

bool Replay::next(capture::Datagram& datagram, std::vector<std::uint8_t>& bytes,
                  Clock::time_point& due) {
  do {
    if (reader_.next(datagram) != capture::CaptureReader::Next::kDatagram) return false;
  } while (datagram.to.port != port_);
  bytes.assign(datagram.length, 0);
  std::copy(datagram.data, datagram.data + datagram.kept, bytes.begin());

  if (!first_) first_ = datagram.timeline;
  if (fps_)
    due = start_ + std::chrono::duration_cast<Clock::duration>(
                       std::chrono::duration<double>(static_cast<double>(frame_index_) / *fps_));
  else
    due = start_ + std::chrono::duration_cast<Clock::duration>(datagram.timeline - *first_);
  // Must follow the computation of `due`: the datagram that ends frame k still belongs to frame k,
  // and only the next one moves to k + 1.
  const auto outcome = assembler_.push(bytes.data(), capture::as_received(datagram), frame_.data());
  if (outcome == wire::Outcome::kComplete || outcome == wire::Outcome::kBroken) ++frame_index_;
  return true;
}

}  // namespace sender
