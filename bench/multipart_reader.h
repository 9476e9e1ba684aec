// A client's view of an MJPEG stream (multipart/x-mixed-replace, as frame-hub and GStreamer's
// multipartmux send it): where each part begins and when its last byte has arrived. Parts are
// delimited by their Content-Length header, so any boundary string is accepted, and an HTTP
// response head before the first part (which has none) is passed over.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace bench {

class MultipartReader {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes the next `length` bytes of the stream, which arrived at `at`. Throws
  // std::runtime_error on a header section past 8 KiB or an unreadable Content-Length.
  void feed(const char* data, std::size_t length, Clock::time_point at);

  // Parts received whole so far.
  std::uint64_t parts() const noexcept { return parts_; }
  // When the first byte of the last whole part arrived (the first byte after the line breaks
  // that end the part before it).
  Clock::time_point last_part_start() const noexcept { return last_start_; }
  // No part is under way: the stream stands between two parts.
  bool between_parts() const noexcept { return !in_body_ && head_.empty(); }

 private:
  void finish_part() noexcept;

  std::string head_;  // the header section read so far
  Clock::time_point head_start_{};
  std::size_t body_left_ = 0;
  bool in_body_ = false;
  std::uint64_t parts_ = 0;
  Clock::time_point last_start_{};
};

}  // namespace bench
