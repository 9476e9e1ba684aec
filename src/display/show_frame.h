// Presentation of assembled frames in the window "test".
#pragma once

#include <opencv2/core.hpp>

namespace display {

constexpr const char* WINDOW_NAME = "test";
constexpr double SCALE_FACTOR = 4.0;
constexpr int WAIT_MS = 1;

// Converts `rimg` (120x160 CV_8UC2 RGB565 words) in place to BGR, scales it by SCALE_FACTOR to
// 640x480, shows it and services the window for WAIT_MS. Key presses are ignored.
void show_frame(cv::Mat& rimg);

}  // namespace display
