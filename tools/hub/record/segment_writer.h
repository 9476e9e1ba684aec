// One recording segment being written: a camera's H.264 samples (h264_sample.h, from its one
// encoder), each at the time it is given, muxed without encoding again into a fragmented MP4
// file with a fragment at least every second, so that a process killed at any moment leaves
// every earlier second playable. The writes run on GStreamer's streaming thread of the segment:
// no call here waits for the disk once the file is open.
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "hub/video/h264_sample.h"

namespace hub {

// The segment cannot start: an element is missing, or its file cannot be opened. what() says
// which.
struct SegmentError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class SegmentWriter {
 public:
  // Loads GStreamer (which may take a second when its registry must be built) and checks that
  // every element a segment needs is there; throws SegmentError naming the missing one's package.
  static void check_elements();

  // Opens (creates or truncates) `path` for samples of the stream that `caps` describes
  // (H.264, AVC, as the cameras' encoders make it).
  SegmentWriter(const std::string& path, GstCaps* caps);
  // Stops at once: what was not written by then is lost (finish() first to keep it).
  ~SegmentWriter();
  SegmentWriter(const SegmentWriter&) = delete;
  SegmentWriter& operator=(const SegmentWriter&) = delete;

  // Queues the sample to be shown `at` after the segment's start (the first sample, a key frame,
  // at 0). False when it is dropped because the writes are behind (a slow disk), and from then on
  // until a key frame finds them caught up (the frames after a hole cannot be decoded): the
  // segment holds a second of frames at most, it never waits.
  bool add(std::shared_ptr<const H264Sample> sample, std::chrono::nanoseconds at);
  // The last frame was added: the rest is written and the file completed, on the streaming thread.
  void finish();

  enum class State { kWriting, kFinished, kFailed };
  // Never waits. kFailed keeps error() (a write that failed, the disk full, ...).
  State poll();
  const std::string& error() const { return error_; }
  // Whether the failure is the disk's lack of space.
  bool out_of_space() const { return out_of_space_; }

 private:
  struct Pipeline;
  std::unique_ptr<Pipeline> pipeline_;
  bool skipping_ = false;  // until a key frame: the writes were behind
  State state_ = State::kWriting;
  std::string error_;
  bool out_of_space_ = false;
};

}  // namespace hub
