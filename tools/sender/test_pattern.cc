/*
 * Turns a pattern's command-line text into a small value, then draws the picture for a given frame
 * number from it. Parsing runs once per text and yields nothing for bad input; drawing keeps no
 * state between calls, so the same pattern and index give the same picture. Every drawing starts
 * from a fresh black frame.
 */
#include "test_pattern.h"

#include <cstdlib>

#include <opencv2/imgproc.hpp>

#include "picture.h"
#include "wire/wire_format.h"

namespace sender {
namespace {

const int kBarCount = 8;
const int kBarWidth = wire::FRAME_COLS / kBarCount;

cv::Mat blank() { return cv::Mat(wire::FRAME_ROWS, wire::FRAME_COLS, CV_8UC3, cv::Scalar::all(0)); }

cv::Mat bars() {
  // Channels are in blue, green, red order, so {0, 255, 255} is yellow.
  const cv::Scalar colours[kBarCount] = {{255, 255, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0},
                                         {255, 0, 255},   {0, 0, 255},   {255, 0, 0},   {0, 0, 0}};
  cv::Mat picture = blank();
  for (int i = 0; i < kBarCount; ++i)
    picture(cv::Rect(i * kBarWidth, 0, kBarWidth, wire::FRAME_ROWS)).setTo(colours[i]);
  return picture;
}

cv::Mat gradient(std::uint64_t index) {
  cv::Mat picture = blank();
  // The shift wraps after 64 frames, and 64 * 4 = 256 is a full ramp, so the scroll has no jump.
  const auto shift = static_cast<int>(index % 64) * 4;
  for (int y = 0; y < picture.rows; ++y) {
    for (int x = 0; x < picture.cols; ++x) {
      // With 160 columns, x = 80 gives 128; at shift 132 the sum 260 wraps to 4.
      const auto red = static_cast<std::uint8_t>((x * 256 / wire::FRAME_COLS + shift) & 0xff);
      const auto green = static_cast<std::uint8_t>(y * 256 / wire::FRAME_ROWS);
      picture.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<std::uint8_t>(255 - red), green, red);
    }
  }
  return picture;
}

cv::Mat counter(std::uint64_t index) {
  cv::Mat picture = blank();
  const std::string text = std::to_string(index);
  const int font = cv::FONT_HERSHEY_SIMPLEX;
  const int thickness = 2;
  int baseline = 0;
  const cv::Size unit = cv::getTextSize(text, font, 1.0, thickness, &baseline);
  // Text width grows with scale, so measuring at 1.0 first gives the scale that leaves about 16
  // columns free; short numbers stop at 1.5.
  const double scale = std::min(1.5, (wire::FRAME_COLS - 16.0) / unit.width);
  const cv::Size size = cv::getTextSize(text, font, scale, thickness, &baseline);
  // putText takes the bottom-left corner of the text, hence the added height.
  const cv::Point origin((wire::FRAME_COLS - size.width) / 2, (wire::FRAME_ROWS + size.height) / 2);
  cv::putText(picture, text, origin, font, scale, cv::Scalar::all(255), thickness, cv::LINE_AA);
  // Wrapping keeps the marker inside the picture: with 160 columns, frame 160 is back at column 0.
  const int marker = static_cast<int>(index % wire::FRAME_COLS);
  picture(cv::Rect(marker, wire::FRAME_ROWS - 8, 1, 8)).setTo(cv::Scalar::all(255));
  return picture;
}

}  // namespace

std::optional<Pattern> parse_pattern(const std::string& text) {
  if (text == "bars") return Pattern{Pattern::Kind::bars, 0};
  if (text == "gradient") return Pattern{Pattern::Kind::gradient, 0};
  if (text == "counter") return Pattern{Pattern::Kind::counter, 0};
  const std::string prefix = "solid:0x";
  // At most four digits, so the value fits 16 bits; a bare prefix is refused.
  if (text.size() <= prefix.size() || text.size() > prefix.size() + 4 ||
      text.compare(0, prefix.size(), prefix) != 0)
    return std::nullopt;
  const std::string digits = text.substr(prefix.size());
  // strtoul alone would accept a sign or leading spaces and stop quietly at a bad character.
  if (digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return std::nullopt;
  return Pattern{Pattern::Kind::solid,
                 static_cast<std::uint16_t>(std::strtoul(digits.c_str(), nullptr, 16))};
}

cv::Mat draw_pattern(const Pattern& pattern, std::uint64_t index) {
  switch (pattern.kind) {
    case Pattern::Kind::bars:
      return bars();
    case Pattern::Kind::gradient:
      return gradient(index);
    case Pattern::Kind::counter:
      return counter(index);
    case Pattern::Kind::solid:
      break;
  }
  cv::Mat picture = blank();
  picture.setTo(colour_of(pattern.word));
  return picture;
}

}  // namespace sender
