/*
 * Encodes a camera frame on demand into one slot per form and publishes the bytes across threads.
 * make() and make_timed() pass through the slot's once flag and may block; made() and required()
 * look only at its ready flag. So a form must be made before it is required.
 */
#include "hub/web/encoded_frame.h"

#include <stdexcept>

#include "hub/base/picture_codec.h"

namespace hub {
namespace {

std::string live_message_of(const CameraFrame& frame) {
  const std::string& id = frame.camera_id;
  std::string message;
  message.reserve(1 + id.size() + 4 + frame.rgb565.size());
  // The length has one byte, so an id may have at most 255 bytes.
  message.push_back(static_cast<char>(id.size()));
  message += id;
  // Low 32 bits only, lowest byte first: 258 goes out as 02 01 00 00.
  const auto number = static_cast<std::uint32_t>(frame.number);
  for (int shift = 0; shift < 32; shift += 8)
    message.push_back(static_cast<char>((number >> shift) & 0xff));
  message.append(frame.rgb565.begin(), frame.rgb565.end());
  return message;
}

}  // namespace

const char* form_name(EncodedFrame::Form form) {
  switch (form) {
    case EncodedFrame::Form::kJpeg:
      return "jpeg";
    case EncodedFrame::Form::kPng:
      return "png";
    case EncodedFrame::Form::kLive:
      return "live";
  }
  return "unknown";
}

const std::string& EncodedFrame::make(Form form) {
  make_timed(form);
  return slot(form).bytes;
}

std::optional<std::chrono::steady_clock::duration> EncodedFrame::make_timed(Form form) {
  Slot& s = slot(form);
  std::optional<std::chrono::steady_clock::duration> took;
  std::call_once(s.once, [&] {
    const auto start = std::chrono::steady_clock::now();
    // Counted before encoding, so a try that throws counts too; the exception leaves `once` unset
    // for the next caller.
    ++s.encodings;
    switch (form) {
      case Form::kJpeg:
        s.bytes = encode_jpeg(frame_->picture(), 90);
        break;
      case Form::kPng:
        s.bytes = encode_png(frame_->picture());
        break;
      case Form::kLive:
        s.bytes = live_message_of(*frame_);
        break;
    }
    // Set after the bytes are complete: the release pairs with made()'s acquire, whose readers
    // bypass `once`.
    s.ready.store(true, std::memory_order_release);
    took = std::chrono::steady_clock::now() - start;
  });
  return took;
}

const std::string* EncodedFrame::made(Form form) const {
  const Slot& s = slot(form);
  return s.ready.load(std::memory_order_acquire) ? &s.bytes : nullptr;
}

const std::string& EncodedFrame::required(Form form) const {
  const std::string* bytes = made(form);
  if (!bytes) throw std::logic_error("EncodedFrame: a form was sent before it was made");
  return *bytes;
}

}  // namespace hub
