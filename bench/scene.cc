#include "scene.h"

#include <cmath>

#include <opencv2/imgproc.hpp>

#include "wire/wire_format.h"

namespace bench {
namespace {

constexpr int kSquare = 20;

// A room in mid-tones: a wall that darkens towards the floor, a door and a picture on it. Its
// brightness stays clear of 0 and 255, so that the light's step changes every pixel.
const cv::Mat& room() {
  static const cv::Mat picture = [] {
    cv::Mat wall(wire::FRAME_ROWS, wire::FRAME_COLS, CV_8UC3);
    for (int y = 0; y < wall.rows; ++y)
      for (int x = 0; x < wall.cols; ++x) {
        const auto level = static_cast<uchar>(150 - y / 2 + x / 8);
        wall.at<cv::Vec3b>(y, x) = {static_cast<uchar>(level - 20), level,
                                    static_cast<uchar>(level + 10)};
      }
    cv::rectangle(wall, cv::Rect(110, 30, 30, 90), cv::Scalar(60, 90, 120), cv::FILLED);
    cv::rectangle(wall, cv::Rect(25, 20, 40, 28), cv::Scalar(140, 70, 60), cv::FILLED);
    cv::circle(wall, {45, 34}, 8, cv::Scalar(90, 160, 170), cv::FILLED, cv::LINE_AA);
    cv::GaussianBlur(wall, wall, cv::Size(0, 0), 1.0);
    return wall;
  }();
  return picture;
}

}  // namespace

cv::Mat scene_picture(double seconds) {
  const double t = std::fmod(seconds, kSceneSeconds);
  cv::Mat picture;
  if (t >= kLightOn && t < kLightOff)
    cv::add(room(), cv::Scalar::all(kLightStep), picture);
  else
    picture = room().clone();
  const double into = t - kFirstPass;
  const double pass = std::floor(into / kPassEvery);
  const double moved = into - pass * kPassEvery;
  if (into >= 0 && pass < kPasses && moved < kPassSeconds) {
    // From just outside the left edge to just outside the right one.
    const int x = static_cast<int>(moved / kPassSeconds * (wire::FRAME_COLS + kSquare)) - kSquare;
    cv::rectangle(picture, cv::Rect(x, 60, kSquare, kSquare), cv::Scalar(20, 20, 25), cv::FILLED);
  }
  return picture;
}

}  // namespace bench
