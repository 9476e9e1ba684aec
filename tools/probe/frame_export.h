// --export: every complete frame as a PNG, converted as the viewer converts it for its window.
#pragma once

#include <cstdint>
#include <string>

#include <opencv2/core.hpp>

#include "picture/convert_frame.h"

namespace probe {

class FrameExporter {
 public:
  // Makes `folder` when it does not exist (its parent must); throws tool::UsageError when it
  // cannot, or when it names something that is not a folder.
  FrameExporter(const std::string& folder, int scale);

  // Writes frame `number` (counted from 1) of `frame` (wire::FRAME_BYTES bytes) as
  // frame-NNNNNN.png. Throws tool::UsageError when the file cannot be written.
  void write(const std::uint8_t* frame, std::uint64_t number);

 private:
  std::string folder_;
  int scale_;
  cv::Mat rimg_;
  picture::ShowBuffers buffers_;
};

}  // namespace probe
