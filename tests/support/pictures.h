// Pictures that stand in for camera images in tests: smooth shading with soft-edged shapes, as
// natural scenes are, made from a seed.
#pragma once

#include <string>

#include <opencv2/core.hpp>

namespace testing_support {

// A 160x120 BGR picture: a shaded background with blurred discs of several colours.
cv::Mat natural_picture(int seed);

// `picture` written as a PNG under `folder`; returns its path.
std::string write_picture(const cv::Mat& picture, const std::string& folder,
                          const std::string& name);

// Where `picture` appears in `image` pixel for pixel; an empty rectangle when it does not.
cv::Rect find_exactly(const cv::Mat& image, const cv::Mat& picture);

}  // namespace testing_support
