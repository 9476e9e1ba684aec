// From an assembled frame to the picture the viewer's window shows: shared by the viewer and the
// tools that must show exactly what it shows (frame-probe --export, frame-hub), without the GUI
// module.
#pragma once

#include <opencv2/core.hpp>

namespace picture {

constexpr double SCALE_FACTOR = 4.0;

// A new image for one frame, its content undefined: FRAME_ROWS x FRAME_COLS pixels of two 8-bit
// channels (the bytes of one RGB565 word) with no gaps, so that a frame of exactly FRAME_BYTES
// can be assembled in place at data.
cv::Mat new_frame_image();

// Images that presentation reuses from one frame to the next, so that showing a frame allocates
// nothing once the first one is shown.
struct ShowBuffers {
  cv::Mat bgr;     // 120x160 CV_8UC3, after the colour conversion
  cv::Mat scaled;  // what the window shows: bgr scaled by the factor asked for
};

// Converts `rimg` (120x160 CV_8UC2 RGB565 words) to BGR in `buffers.bgr` and scales that by
// `scale` on both axes (bilinear) into `buffers.scaled`. `rimg` is left unchanged.
void convert_and_scale_by(double scale, const cv::Mat& rimg, ShowBuffers& buffers);

// What the window shows: convert_and_scale_by SCALE_FACTOR, 640x480.
void convert_and_scale(const cv::Mat& rimg, ShowBuffers& buffers);

}  // namespace picture
