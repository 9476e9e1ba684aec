/*
 * Turns pictures into camera frames, runs frames through the viewer's own conversion, and decodes
 * and compares images for tests.
 */
#include "support/hub_pictures.h"

#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "picture/convert_frame.h"
#include "wire/wire_format.h"

namespace testing_support {

Frame frame_of(const cv::Mat& picture) {
  // The copy takes a fixed wire::FRAME_BYTES, so `picture` must have the wire's rows and columns;
  // a smaller one would be read past its end.
  cv::Mat words;
  cv::cvtColor(picture, words, cv::COLOR_BGR2BGR565);
  return Frame(words.data, words.data + wire::FRAME_BYTES);
}

cv::Mat as_viewer_converts(Frame frame) {
  const cv::Mat words(wire::FRAME_ROWS, wire::FRAME_COLS, CV_8UC2, frame.data());
  picture::ShowBuffers buffers;
  picture::convert_and_scale_by(1, words, buffers);
  return buffers.scaled.clone();
}

cv::Mat decode(const std::string& bytes) {
  return cv::imdecode(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), cv::IMREAD_COLOR);
}

double mean_difference(const cv::Mat& a, const cv::Mat& b) {
  const cv::Scalar mean = cv::mean(cv::abs(a - b) + cv::abs(b - a));
  return (mean[0] + mean[1] + mean[2]) / 3;
}

}  // namespace testing_support
