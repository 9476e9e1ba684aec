/*
 * Converts pictures to BGR, scales them onto a black frame, and packs that frame into RGB565
 * bytes. The output of fit_picture() has exactly the size and type that to_frame() insists on.
 */
#include "picture.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "wire/pixel.h"
#include "wire/wire_format.h"

namespace sender {

cv::Mat fit_picture(const cv::Mat& picture) {
  // An empty picture must be refused here, because the scale below divides by its width and
  // height.
  if (picture.empty() || picture.depth() != CV_8U)
    throw std::invalid_argument("fit_picture: not an 8-bit picture");
  cv::Mat bgr;
  if (picture.channels() == 1)
    cv::cvtColor(picture, bgr, cv::COLOR_GRAY2BGR);
  else if (picture.channels() == 4)
    cv::cvtColor(picture, bgr, cv::COLOR_BGRA2BGR);
  else
    bgr = picture;

  const double scale = std::min(static_cast<double>(wire::FRAME_COLS) / bgr.cols,
                                static_cast<double>(wire::FRAME_ROWS) / bgr.rows);
  // A 1920x1080 picture has scale 1/12 and becomes 160x90, placed 15 rows down. The lower bound
  // matters for extreme shapes: 10000x10 would round to 0 rows, which resize() refuses.
  const int cols = std::clamp(static_cast<int>(bgr.cols * scale + 0.5), 1, wire::FRAME_COLS);
  const int rows = std::clamp(static_cast<int>(bgr.rows * scale + 0.5), 1, wire::FRAME_ROWS);
  cv::Mat fitted(wire::FRAME_ROWS, wire::FRAME_COLS, CV_8UC3, cv::Scalar::all(0));
  const cv::Rect place((wire::FRAME_COLS - cols) / 2, (wire::FRAME_ROWS - rows) / 2, cols, rows);
  // INTER_AREA averages whole source areas when shrinking, so a large picture does not alias.
  cv::resize(bgr, fitted(place), place.size(), 0, 0, scale < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
  return fitted;
}

Frame to_frame(const cv::Mat& fitted) {
  if (fitted.rows != wire::FRAME_ROWS || fitted.cols != wire::FRAME_COLS ||
      fitted.type() != CV_8UC3)
    throw std::invalid_argument("to_frame: not a 160x120 BGR picture");
  Frame frame(wire::FRAME_BYTES);
  // A view onto the bytes of `frame`, not a copy. Its size and type already match what cvtColor()
  // produces, so OpenCV writes in place instead of allocating another buffer.
  cv::Mat words(wire::FRAME_ROWS, wire::FRAME_COLS, CV_8UC2, frame.data());
  cv::cvtColor(fitted, words, cv::COLOR_BGR2BGR565);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  // OpenCV stores the words in the host's byte order; the wire wants the low byte first.
  swap_bytes(frame);
#endif
  return frame;
}

void swap_bytes(Frame& frame) {
  for (std::size_t i = 0; i + 1 < frame.size(); i += 2) std::swap(frame[i], frame[i + 1]);
}

cv::Vec3b colour_of(std::uint16_t word) {
  const wire::Colour colour = wire::colour_of(word);
  return cv::Vec3b(colour.blue, colour.green, colour.red);
}

}  // namespace sender
