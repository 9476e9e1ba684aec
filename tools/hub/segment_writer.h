// One recording segment being written: a camera's pictures, each at the time it is given,
// encoded as H.264 (constrained baseline, no B-frames, a key frame at least every second) into a
// fragmented MP4 file with a fragment at least every second, so that a process killed at any
// moment leaves every earlier second playable. The encoder and the writes run on GStreamer's
// streaming thread of the segment: no call here waits for the disk once the file is open.
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "hub/frame_sink.h"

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

  // Opens (creates or truncates) `path` for pictures of `width` x `height` (BGR, 8 bits a channel).
  SegmentWriter(const std::string& path, int width, int height);
  // Stops at once: what was not written by then is lost (finish() first to keep it).
  ~SegmentWriter();
  SegmentWriter(const SegmentWriter&) = delete;
  SegmentWriter& operator=(const SegmentWriter&) = delete;

  // Queues the frame's picture to be shown `at` after the segment's start; a picture of another
  // size throws std::invalid_argument. False when the frame is dropped because the writes are
  // behind (a slow disk): the segment holds a few frames at most, it never waits.
  bool add(std::shared_ptr<const CameraFrame> frame, std::chrono::nanoseconds at);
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
  std::chrono::nanoseconds last_key_{-1};
  State state_ = State::kWriting;
  std::string error_;
  bool out_of_space_ = false;
};

}  // namespace hub
