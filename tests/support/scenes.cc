/*
 * Builds each frame from its arguments alone over one cached background, so a scene gives the same
 * frame whenever it is asked for, in any order.
 */
#include "support/scenes.h"

#include <opencv2/imgproc.hpp>

#include "support/pictures.h"

namespace testing_support {
namespace {

const cv::Mat& background() {
  static const cv::Mat picture = natural_picture(3);
  return picture;
}

// A picture as a camera sends it: RGB565 words, low byte first.
Frame frame_of(const cv::Mat& picture) {
  cv::Mat words;
  cv::cvtColor(picture, words, cv::COLOR_BGR2BGR565);
  return Frame(words.data, words.data + wire::FRAME_BYTES);
}

}  // namespace

Frame still_scene() { return frame_of(background()); }

Frame moving_square_scene(int index, int from, int to) {
  return moving_squares_scene(index, from, to, {50});
}

Frame moving_squares_scene(int index, int from, int to, const std::vector<int>& rows) {
  if (index < from || index >= to) return still_scene();
  // Mat copies share pixels; without clone() the squares would stay in the cached background for
  // every later scene.
  cv::Mat picture = background().clone();
  // With 160 columns x wraps at 140, which keeps the square whole: 34 frames after `from` it is
  // 136, at 35 it is 0 again.
  const int x = (4 * (index - from)) % (wire::FRAME_COLS - 20);
  for (const int row : rows)
    cv::rectangle(picture, cv::Rect(x, row, 20, 20), cv::Scalar(10, 10, 10), cv::FILLED);
  return frame_of(picture);
}

Frame noisy_scene(int index) {
  cv::Mat noise(background().size(), CV_16SC3);
  cv::RNG random(static_cast<std::uint64_t>(index) + 1);
  // The upper bound is exclusive, giving -6 to 6; adding then saturates to 0..255.
  random.fill(noise, cv::RNG::UNIFORM, -6, 7);
  cv::Mat picture;
  cv::add(background(), noise, picture, cv::noArray(), CV_8UC3);
  return frame_of(picture);
}

Frame brightness_step_scene(int index, int at) {
  if (index < at) return still_scene();
  cv::Mat picture;
  cv::add(background(), cv::Scalar(60, 60, 60), picture);
  return frame_of(picture);
}

}  // namespace testing_support
