// Slicing of one frame into the datagrams of the wire format, as a sender transmits them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "wire/wire_format.h"

namespace wire {

struct PackOptions {
  // Payload bytes in each full slice (0 to FULL_PAYLOAD_BYTES). The last slice carries the next
  // at most LAST_PAYLOAD_BYTES; frame bytes beyond that are not sent.
  std::size_t payload = FULL_PAYLOAD_BYTES;
  std::uint8_t header = 0;
};

// The SLICE_COUNT datagrams of one frame.
class PackedFrame {
 public:
  // Slices `frame` (FRAME_BYTES bytes). `options.payload` above FULL_PAYLOAD_BYTES is clamped.
  void pack(const std::uint8_t* frame, const PackOptions& options) noexcept;

  const std::uint8_t* data(int slice) const noexcept { return slices_[index(slice)].data(); }
  std::size_t length(int slice) const noexcept { return lengths_[index(slice)]; }

 private:
  static std::size_t index(int slice) noexcept { return static_cast<std::size_t>(slice); }

  std::array<std::array<std::uint8_t, FULL_SLICE_READ_LIMIT>, SLICE_COUNT> slices_{};
  std::array<std::size_t, SLICE_COUNT> lengths_{};
};

}  // namespace wire
