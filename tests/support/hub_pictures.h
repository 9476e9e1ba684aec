// The pictures a hub under test serves, and what they must be: a camera's frame as the viewer
// converts it, and how close a decoded JPEG comes to it.
#pragma once

#include <string>

#include <opencv2/core.hpp>

#include "support/frames.h"

namespace testing_support {

// A picture as a camera sends it: RGB565 words, low byte first.
Frame frame_of(const cv::Mat& picture);

// What the viewer shows of `frame` at scale 1: what the hub's pictures must be.
cv::Mat as_viewer_converts(Frame frame);

// An image file's bytes (PNG, JPEG) as a BGR picture; empty when they are none.
cv::Mat decode(const std::string& bytes);

// Mean absolute difference per channel value.
double mean_difference(const cv::Mat& a, const cv::Mat& b);

}  // namespace testing_support
