/*
 * Converts assembled RGB565 frames to BGR and enlarges them in the caller's reusable buffers.
 */
#include "picture/convert_frame.h"

#include <opencv2/imgproc.hpp>

#include "wire/wire_format.h"

namespace picture {

cv::Mat new_frame_image() { return cv::Mat(wire::FRAME_ROWS, wire::FRAME_COLS, CV_8UC2); }

void convert_and_scale_by(double scale, const cv::Mat& rimg, ShowBuffers& buffers) {
  cv::cvtColor(rimg, buffers.bgr, cv::COLOR_BGR5652BGR, 0);
  // The empty size lets the factors decide: 160x120 at 4.0 becomes 640x480.
  cv::resize(buffers.bgr, buffers.scaled, cv::Size(), scale, scale, cv::INTER_LINEAR);
}

void convert_and_scale(const cv::Mat& rimg, ShowBuffers& buffers) {
  convert_and_scale_by(SCALE_FACTOR, rimg, buffers);
}

}  // namespace picture
