// Where the sender's pictures come from: a test pattern, a still image, a video file or a
// camera.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "test_pattern.h"

namespace sender {

struct SourceOptions {
  enum class Kind { pattern, image, video, camera };
  Kind kind = Kind::pattern;
  Pattern pattern;    // for pattern
  std::string path;   // for image and video
  bool loop = false;  // for video: start again at the end
  int camera = 0;     // for camera: the device index
};

class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // The next picture, fitted to 160x120 BGR; false when the source has no more.
  virtual bool next(cv::Mat& picture) = 0;
};

// Opens the source and reads its first picture, so that a file or camera that cannot deliver
// fails here with a UsageError naming it, before anything is sent.
std::unique_ptr<FrameSource> open_source(const SourceOptions& source);

}  // namespace sender
