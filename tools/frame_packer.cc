/*
 * Splits a frame into SLICE_COUNT datagrams, each a header followed by the next stretch of the
 * frame, and records each one's total length.
 */
#include "frame_packer.h"

#include <algorithm>
#include <cstring>

namespace sender {

void PackedFrame::pack(const std::uint8_t* frame, const PackOptions& options) noexcept {
  const std::size_t full = std::min(options.payload, wire::FULL_PAYLOAD_BYTES);
  std::size_t offset = 0;
  for (int slice = 0; slice < wire::SLICE_COUNT; ++slice) {
    const std::size_t wanted = slice < wire::FULL_SLICE_COUNT ? full : wire::LAST_PAYLOAD_BYTES;
    // Capping at what remains keeps memcpy inside the frame; once offset reaches FRAME_BYTES, a
    // slice has no payload.
    const std::size_t payload = std::min(wanted, wire::FRAME_BYTES - offset);
    auto& datagram = slices_[index(slice)];
    datagram[0] = options.header;
    std::memcpy(datagram.data() + wire::HEADER_BYTES, frame + offset, payload);
    lengths_[index(slice)] = wire::HEADER_BYTES + payload;
    offset += payload;
  }
}

}  // namespace sender
