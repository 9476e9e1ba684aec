// From a picture of any size to the bytes of one frame in the wire format.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace sender {

using Frame = std::vector<std::uint8_t>;  // wire::FRAME_BYTES bytes

// `picture` (8-bit BGR, or grey, or BGRA; any size) scaled to fit 160x120 whole, keeping its
// aspect ratio, and centred on black: it is letterboxed, never cropped. A 4:3 picture fills
// the frame.
cv::Mat fit_picture(const cv::Mat& picture);

// The frame bytes of a 160x120 BGR picture: RGB565 words, low byte first, each channel cut to
// its top 5 or 6 bits.
Frame to_frame(const cv::Mat& fitted);

// Exchanges the two bytes of every word of `frame`: high byte first, as a misconfigured device
// sends them.
void swap_bytes(Frame& frame);

// The BGR colour that a 16-bit RGB565 word shows as (wire::colour_of); to_frame() turns it back
// into `word`.
cv::Vec3b colour_of(std::uint16_t word);

}  // namespace sender
