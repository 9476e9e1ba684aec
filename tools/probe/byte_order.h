// Whether a frame's pixels look byte-swapped: a sender that stores its 16-bit words high byte
// first (big-endian) is a common mistake. Natural pictures are smooth, and reading their words
// with the bytes the wrong way round turns small steps of one channel into jumps of another, so a
// swapped frame is far rougher than the same bytes read the right way.
#pragma once

#include <cstdint>

namespace probe {

// Mean colour step between neighbouring pixels (right and below), summed over blue, green and
// red expanded to 8 bits: 0 for a flat frame, at most 765.
struct Roughness {
  double as_sent = 0;  // the words read low byte first, as the viewer reads them
  double swapped = 0;  // the same words with their two bytes exchanged
};

// `frame` holds wire::FRAME_BYTES bytes.
Roughness roughness(const std::uint8_t* frame);

enum class ByteOrder {
  kCannotTell,  // both readings about as smooth: flat colours, sharp-edged patterns, noise
  kRight,       // far smoother as sent
  kSwapped,     // far smoother with the bytes swapped
};

ByteOrder judge_byte_order(const Roughness& r);

}  // namespace probe
