// One recording segment being written: a camera's H.264 samples (h264_sample.h, from its one
// encoder), each at the time it is given, muxed without encoding again into a fragmented MP4
// file (mp4_muxer.h) on the caller's thread (the recorder's), a fragment per key frame written
// the moment the key frame that ends it is added, so that a process killed at any moment leaves
// every earlier second playable. No thread of its own: a file takes each fragment as it is
// written (a slow disk holds up the caller, whose queue then drops frames up to a key frame);
// a descriptor that would block (a pipe nobody reads) takes what it can and the rest waits in
// memory, and until it is written the segment takes no frame.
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
  // every element the recordings' clips and time-lapses read them with is there, and loads the
  // MP4 muxer's libavformat; throws SegmentError naming the missing one's package.
  static void check_elements();

  // Opens (creates or truncates) `path` for samples of the stream that `caps` describes
  // (H.264, AVC, as the cameras' encoders make it) and writes its init segment. Throws
  // SegmentError when the file cannot be opened or the stream is not H.264 in AVC form; a write
  // that fails (the disk full) is kFailed.
  SegmentWriter(const std::string& path, GstCaps* caps);
  // Closes the file: what was not written by then is lost (finish() first to keep it).
  ~SegmentWriter();
  SegmentWriter(const SegmentWriter&) = delete;
  SegmentWriter& operator=(const SegmentWriter&) = delete;

  // Muxes the sample to be shown `at` after the segment's start (the first sample, a key frame,
  // at 0); a key frame writes the fragment before it. False when it is dropped because the writes
  // are behind (what was written before still waits), and from then on until a key frame finds
  // them caught up (the frames after a hole cannot be decoded), and once the segment failed.
  bool add(std::shared_ptr<const H264Sample> sample, std::chrono::nanoseconds at);
  // The last frame was added: the last fragment is made and written (when the descriptor takes
  // it; poll() writes the rest), and the file then closed.
  void finish();

  enum class State { kWriting, kFinished, kFailed };
  // Writes what waits, never waiting itself. kFailed keeps error() (a write that failed, the disk
  // full, ...).
  State poll();
  const std::string& error() const { return error_; }
  // Whether bytes wait for a descriptor that would not take them (a pipe): poll() again later
  // writes them. A file takes every write at once, so never.
  bool waiting() const;
  // Whether the failure is the disk's lack of space.
  bool out_of_space() const { return out_of_space_; }

 private:
  struct File;
  // Runs a step of the muxer or the file; a failure makes the segment kFailed.
  template <typename Step>
  bool attempt(Step step);

  std::unique_ptr<File> file_;
  bool skipping_ = false;  // until a key frame: the writes were behind
  bool finishing_ = false;
  State state_ = State::kWriting;
  std::string error_;
  bool out_of_space_ = false;
};

}  // namespace hub
