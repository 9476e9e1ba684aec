// One complete frame of one camera, as the intake hands it to every outlet. Its picture (BGR at
// the hub's --scale) is made from its words only when an outlet first asks for it, once for all
// of them: with nobody watching, recording or encoding, a frame is never converted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace hub {

// Immutable once published: outlets on other threads share it through a shared_ptr and never
// copy its pixels (hence no copies at all). The setters are for its maker, before it is shared.
class CameraFrame {
 public:
  std::string camera_id;     // the camera's name, or its sender's IPv4 address in dotted form
  std::uint64_t number = 0;  // per camera, from 1, counting only complete frames
  // When its last datagram arrived, on the monotonic clock.
  std::chrono::steady_clock::time_point completed{};
  std::vector<std::uint8_t> rgb565;  // the assembled frame, wire::FRAME_BYTES bytes

  CameraFrame() = default;
  CameraFrame(const CameraFrame&) = delete;
  CameraFrame& operator=(const CameraFrame&) = delete;

  // The picture is to be made from `rgb565` (which must then hold wire::FRAME_BYTES) as the
  // viewer converts it, scaled by `scale` (at least 1) with the viewer's interpolation.
  void convert_when_asked(int scale);
  // The picture as it is (a decoded recording's, a test's), never converted.
  void set_picture(cv::Mat picture);

  // The frame as the viewer converts it (BGR, 8 bits a channel, continuous), FRAME_COLS*scale x
  // FRAME_ROWS*scale; or the picture set; else empty. Made at the first call, on its thread, and
  // only then: safe from any thread, every caller waits for the one conversion and gets the
  // same pixels, for as long as the frame lives.
  const cv::Mat& picture() const;
  // The picture's size, without making it.
  cv::Size picture_size() const;
  // How many times the picture was made from the words: 0 until it is asked for, then 1.
  int conversions() const { return conversions_.load(std::memory_order_acquire); }

 private:
  int scale_ = 0;  // 0: the picture is picture_ as set
  mutable std::once_flag made_;
  mutable cv::Mat picture_;
  mutable std::atomic<int> conversions_{0};
};

}  // namespace hub
