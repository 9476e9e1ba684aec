// One recording segment being written: a camera's H.264 samples (h264_sample.h, from its one
// encoder), each at the time it is given, muxed without encoding again into a fragmented MP4
// file (fragmented_mp4.h) with a fragment from each key frame to the next (every second), so that
// a process killed at any moment leaves every earlier second playable. A fragment is made in
// memory and written on a thread of the segment's own: no call here waits for the disk once the
// file is open.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hub/h264_sample.h"

namespace hub {

// The segment cannot start: an element is missing, or its file cannot be opened. what() says
// which.
struct SegmentError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class SegmentWriter {
 public:
  // Loads GStreamer (which may take a second when its registry must be built) and checks that
  // every element that recording's clips and time-lapses need is there; throws SegmentError
  // naming the missing one's package.
  static void check_elements();

  // Opens (creates or truncates) `path` for samples of the stream that `caps` describes
  // (H.264, AVC, with its codec_data, as the cameras' encoders make it).
  SegmentWriter(const std::string& path, GstCaps* caps);
  // Stops at once: what was not written by then is lost (finish() first to keep it). Waits for a
  // write under way.
  ~SegmentWriter();
  SegmentWriter(const SegmentWriter&) = delete;
  SegmentWriter& operator=(const SegmentWriter&) = delete;

  // Queues the sample to be shown `at` after the segment's start (the first sample, a key frame,
  // at 0). False when it is dropped because the writes are behind (a slow disk): the segment
  // holds a second of frames at most, it never waits.
  bool add(std::shared_ptr<const H264Sample> sample, std::chrono::nanoseconds at);
  // The last frame was added: the rest is written and the file completed, on the writer's thread.
  void finish();

  enum class State { kWriting, kFinished, kFailed };
  // Never waits. kFailed keeps error() (a write that failed, the disk full, ...).
  State poll();
  const std::string& error() const { return error_; }
  // Whether the failure is the disk's lack of space.
  bool out_of_space() const { return out_of_space_; }

 private:
  struct Held {
    std::shared_ptr<const H264Sample> sample;
    std::uint64_t at;  // in the file's ticks
  };
  // Hands the held samples, the last one lasting until `next` (ticks), to the writer's thread.
  void hand_over(std::uint64_t next);
  void write_loop();

  const std::string path_;
  int fd_ = -1;             // the writer's thread's while it runs
  std::vector<Held> held_;  // the fragment being made, from a key frame on
  std::uint32_t fragments_ = 0;
  bool finished_ = false;  // finish() was called
  bool skipping_ = false;  // until a key frame: the writes were behind
  State state_ = State::kWriting;
  std::string error_;
  bool out_of_space_ = false;

  std::mutex mutex_;  // guards what follows, shared with the writer's thread
  std::condition_variable wake_;
  struct Pending {
    std::string boxes;
    std::size_t frames = 0;
  };
  std::deque<Pending> pending_;  // to write, in order
  std::size_t pending_frames_ = 0;
  bool finishing_ = false;
  bool stop_ = false;
  State written_ = State::kWriting;  // the writer's thread's state
  std::string write_error_;
  bool write_out_of_space_ = false;
  std::thread writer_;
};

}  // namespace hub
