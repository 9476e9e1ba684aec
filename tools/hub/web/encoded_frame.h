// One camera frame in the forms the web server sends, each made at most once, on a worker, and
// only when some client wants it, whatever the number of clients. make() runs on the workers;
// the web server's thread only reads what was made.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "hub/base/frame_sink.h"

namespace hub {

class EncodedFrame {
 public:
  enum class Form {
    kJpeg,  // the picture as a JPEG at quality 90
    kPng,   // the picture as a PNG: decoding it gives the picture byte for byte
    // The live page's binary message: the id's length in one byte, the id, the frame number as
    // a 32-bit little-endian word, then the RGB565 frame as assembled.
    kLive,
  };

  explicit EncodedFrame(std::shared_ptr<const CameraFrame> frame) : frame_(std::move(frame)) {}

  const CameraFrame& frame() const { return *frame_; }

  // Makes the form once, whoever calls: a second caller waits for the first. Throws
  // std::runtime_error when the encoder fails (a later call tries again).
  const std::string& make(Form form);
  // As make(); returns how long the encoding took when this call made the form, none when it
  // was made already or by another caller.
  std::optional<std::chrono::steady_clock::duration> make_timed(Form form);
  // The form when made, else null; never waits.
  const std::string* made(Form form) const;
  // How many encodings of the form ran: at most 1 once one succeeded.
  int encodings(Form form) const { return slot(form).encodings.load(); }

  // The forms as the streaming clients send them; made before a client is offered the frame.
  const std::string& jpeg() const { return required(Form::kJpeg); }
  const std::string& live_message() const { return required(Form::kLive); }

 private:
  struct Slot {
    std::once_flag once;
    std::string bytes;
    std::atomic<bool> ready{false};
    std::atomic<int> encodings{0};
  };
  Slot& slot(Form form) { return slots_[static_cast<std::size_t>(form)]; }
  const Slot& slot(Form form) const { return slots_[static_cast<std::size_t>(form)]; }
  const std::string& required(Form form) const;

  std::shared_ptr<const CameraFrame> frame_;
  std::array<Slot, 3> slots_;
};

// "jpeg", "png", "live": a form's name in /metrics.
const char* form_name(EncodedFrame::Form form);

}  // namespace hub
