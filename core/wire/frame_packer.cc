/*
 * Cuts a frame into consecutive payloads behind a header byte, recording each length because the
 * slice arrays have a fixed size.
 */
#include "wire/frame_packer.h"

#include <algorithm>
#include <cstring>

namespace wire {

void PackedFrame::pack(const std::uint8_t* frame, const PackOptions& options) noexcept {
  const std::size_t full = std::min(options.payload, FULL_PAYLOAD_BYTES);
  std::size_t offset = 0;
  for (int slice = 0; slice < SLICE_COUNT; ++slice) {
    const std::size_t wanted = slice < FULL_SLICE_COUNT ? full : LAST_PAYLOAD_BYTES;
    // A payload of 500 starts the last slice at 19000, so 19400 bytes are sent.
    const std::size_t payload = std::min(wanted, FRAME_BYTES - offset);
    auto& datagram = slices_[index(slice)];
    datagram[0] = options.header;
    std::memcpy(datagram.data() + HEADER_BYTES, frame + offset, payload);
    lengths_[index(slice)] = HEADER_BYTES + payload;
    offset += payload;
  }
}

}  // namespace wire
