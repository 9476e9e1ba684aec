/*
 * Makes each encoding of a frame on first request and keeps it behind its own pointer, where null
 * means not made yet. A finished string is never replaced, so the returned references hold as long
 * as the EncodedFrame lives. Nothing here locks.
 */
#include "hub/encoded_frame.h"

#include <stdexcept>
#include <vector>

#include <opencv2/imgcodecs.hpp>

namespace hub {
namespace {

std::unique_ptr<std::string> encode(const cv::Mat& picture, const char* extension,
                                    const std::vector<int>& parameters) {
  std::vector<std::uint8_t> bytes;
  // After a throw the caller's pointer is still null, so the next request tries again.
  if (!cv::imencode(extension, picture, bytes, parameters))
    throw std::runtime_error(std::string("cv::imencode cannot make a ") + extension);
  return std::make_unique<std::string>(bytes.begin(), bytes.end());
}

}  // namespace

const std::string& EncodedFrame::jpeg() {
  if (!jpeg_) jpeg_ = encode(frame_->picture, ".jpg", {cv::IMWRITE_JPEG_QUALITY, 90});
  return *jpeg_;
}

const std::string& EncodedFrame::png() {
  // The fastest compression: a snapshot is made while a client waits, and it stays exact.
  if (!png_) png_ = encode(frame_->picture, ".png", {cv::IMWRITE_PNG_COMPRESSION, 1});
  return *png_;
}

const std::string& EncodedFrame::live_message() {
  if (!live_) {
    const std::string& id = frame_->camera_id;
    auto message = std::make_unique<std::string>();
    message->reserve(1 + id.size() + 4 + frame_->rgb565.size());
    // The length has one byte, so an id must not exceed 255 bytes.
    message->push_back(static_cast<char>(id.size()));
    *message += id;
    // Keeps the low 32 bits, sent lowest byte first: 258 goes out as 2, 1, 0, 0.
    const auto number = static_cast<std::uint32_t>(frame_->number);
    for (int shift = 0; shift < 32; shift += 8)
      message->push_back(static_cast<char>((number >> shift) & 0xff));
    message->append(frame_->rgb565.begin(), frame_->rgb565.end());
    live_ = std::move(message);
  }
  return *live_;
}

}  // namespace hub
