// A pixel of the wire format, one RGB565 word (red in bits 15-11, green in 10-5, blue in 4-0),
// and the colour it shows as.
#pragma once

#include <cstdint>

namespace wire {

// 8 bits a channel.
struct Colour {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
};

// Each field of `word` at the top of its byte, the bits below it 0: the colour the viewer shows
// (its conversion, OpenCV's BGR565 to BGR, expands the fields so). Cutting each channel back to its
// top 5, 6 and 5 bits gives `word` again.
constexpr Colour colour_of(std::uint16_t word) noexcept {
  return Colour{static_cast<std::uint8_t>((word >> 11) << 3),
                static_cast<std::uint8_t>(((word >> 5) & 0x3f) << 2),
                static_cast<std::uint8_t>((word & 0x1f) << 3)};
}

}  // namespace wire
