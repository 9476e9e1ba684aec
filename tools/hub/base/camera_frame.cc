/*
 * Makes a frame's picture lazily: its maker picks a scale or sets a picture, and the first
 * picture() call converts under a once flag that later callers pass straight through.
 */
#include "hub/base/camera_frame.h"

#include <stdexcept>

#include "picture/convert_frame.h"
#include "wire/wire_format.h"

namespace hub {

void CameraFrame::convert_when_asked(int scale) {
  if (scale < 1) throw std::invalid_argument("CameraFrame: a picture's scale is at least 1");
  scale_ = scale;
  picture_.release();
}

void CameraFrame::set_picture(cv::Mat picture) {
  scale_ = 0;
  picture_ = std::move(picture);
}

const cv::Mat& CameraFrame::picture() const {
  std::call_once(made_, [this] {
    if (scale_ == 0) return;
    // Throwing leaves the once flag unset, so a later call tries again rather than returning an
    // empty picture.
    if (rgb565.size() != wire::FRAME_BYTES)
      throw std::logic_error("CameraFrame: a picture asked of a frame without its words");
    // The viewer's conversion reads the words and leaves them as they are.
    const cv::Mat words(wire::FRAME_ROWS, wire::FRAME_COLS, CV_8UC2,
                        const_cast<std::uint8_t*>(rgb565.data()));
    picture::ShowBuffers buffers;
    picture::convert_and_scale_by(scale_, words, buffers);
    picture_ = buffers.scaled;
    conversions_.fetch_add(1, std::memory_order_release);
  });
  return picture_;
}

cv::Size CameraFrame::picture_size() const {
  // Worked out from scale_, because picture_ may still be empty or being written by another
  // thread.
  if (scale_ == 0) return picture_.size();
  return {wire::FRAME_COLS * scale_, wire::FRAME_ROWS * scale_};
}

}  // namespace hub
