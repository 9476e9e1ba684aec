// One camera frame in the forms the web server sends, each made at most once and only when a
// client first asks for it, whatever the number of clients. Used on the server's one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "hub/frame_sink.h"

namespace hub {

class EncodedFrame {
 public:
  explicit EncodedFrame(std::shared_ptr<const CameraFrame> frame) : frame_(std::move(frame)) {}

  const CameraFrame& frame() const { return *frame_; }
  // The picture as a JPEG at quality 90.
  const std::string& jpeg();
  // The picture as a PNG: decoding it gives the picture byte for byte.
  const std::string& png();
  // The live page's binary message: the id's length in one byte, the id, the frame number as a
  // 32-bit little-endian word, then the RGB565 frame as assembled.
  const std::string& live_message();

 private:
  std::shared_ptr<const CameraFrame> frame_;
  std::unique_ptr<std::string> jpeg_, png_, live_;
};

}  // namespace hub
