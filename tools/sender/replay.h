// --replay: the datagrams of a capture file for one UDP port, each with the time it is due, so
// that a stream recorded in the field can be sent again against a receiver.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/capture_file.h"
#include "wire/frame_assembler.h"

namespace sender {

class Replay {
 public:
  using Clock = std::chrono::steady_clock;

  // Opens `path` (throws tool::UsageError as CaptureReader does). Datagrams are due at `start`
  // plus their offset from the first one in the file on the file's timeline (the original
  // timing, where a clock set back costs no time and a silence or a clock set forward at most
  // CaptureTimeline::kLongestSilence), or, with `fps`,
  // frame by frame: the datagrams of frame k at start + k / fps, where a frame ends with the
  // datagram that completes or breaks it by the viewer's rules.
  Replay(const std::string& path, std::uint16_t port, std::optional<double> fps,
         Clock::time_point start);

  // The next datagram for the port, padded with zeros to its full length where the capture cut
  // it, and when it is due. False at the file's end (see cut()).
  bool next(capture::Datagram& datagram, std::vector<std::uint8_t>& bytes, Clock::time_point& due);

  std::uint64_t frames() const noexcept { return assembler_.stats().complete; }
  // Records too damaged to decode (for whichever port), skipped.
  std::uint64_t damaged() const noexcept { return reader_.damaged(); }
  // How the file ended when it ended inside a record; empty when it ended where it should.
  const std::string& cut() const noexcept { return reader_.cut(); }

 private:
  capture::CaptureReader reader_;
  std::uint16_t port_;
  std::optional<double> fps_;
  Clock::time_point start_;
  std::optional<capture::Timeline> first_;
  wire::FrameAssembler assembler_;
  std::vector<std::uint8_t> frame_;
  std::uint64_t frame_index_ = 0;
};

}  // namespace sender
