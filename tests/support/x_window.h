// Reads a window of an X server back as pixels.
#pragma once

#include <string>

#include <opencv2/core.hpp>

namespace testing_support {

// The current content of the top-level window called `name` on `display`, as a BGR image;
// empty when there is no such window (yet).
cv::Mat capture_window(const std::string& display, const std::string& name);

// The number of top-level windows called `name` on `display`.
int count_windows(const std::string& display, const std::string& name);

// The largest connected area of `image` in exactly `colour`, when it is a filled rectangle;
// empty otherwise.
cv::Rect region_of(const cv::Mat& image, const cv::Vec3b& colour);

}  // namespace testing_support
