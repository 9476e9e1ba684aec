// The hub's recorder (--record DIR): every camera's video, each frame at its arrival time, into
// segment files of --segment-seconds each (segment_writer.h), named as segment_name.h says and
// listed in the segment index as they are written. A segment ends at the next multiple of its
// length in UTC (so files start on the minute once a camera runs), when its camera leaves or
// falls silent past that moment, and when the hub stops.
//
// The recorder encodes nothing: it takes the samples of each camera's one H.264 encoder
// (camera_encoders.h), which the events' clips share, and muxes them. Each segment starts at a
// key frame: the recorder asks the encoder for one at the segment's end, the first frame at or
// after it, and a segment whose time is up without one goes on to the next key frame (at most
// CameraEncoder::kKeyFrameEvery later). Nothing here waits on the disk or the encoder on the
// caller's thread: take() queues the sample for the recorder's thread, which opens files and
// hands samples to the camera's segment, whose writes run on a thread of their own. A
// disk that cannot keep up costs recorded frames (counted), never the live ones.
//
// Retention (retention.h) is the storage keeper's (storage_keeper.h). A segment whose write fails
// is cut back to its last whole fragment, so that it plays to there (mp4_tail.h), as is each
// camera's last segment at start (the hub may have been killed mid-write). A write that failed for
// lack of space deletes the oldest segment that began before it and starts again; when there is
// none, the camera's recording stops with one line on standard error and is tried again a minute
// later, as after any other failure.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "hub/camera_encoders.h"
#include "hub/h264_sample.h"
#include "hub/retention.h"
#include "hub/segment_index.h"

namespace hub {

class SegmentWriter;

// Creates `folder` when it is missing and checks that files can be made in it; throws
// tool::SystemError naming the call that failed and why.
void check_record_folder(const std::string& folder);

class Recorder : public H264Sink {
 public:
  // Records the samples of `encoders` into `index`'s folder; both must outlive the recorder.
  // Throws SegmentError (segment_writer.h) when GStreamer lacks an element that recording needs.
  Recorder(SegmentIndex& index, CameraEncoders& encoders, std::chrono::seconds segment_length);
  // Completes every segment (waiting a few seconds at most for the disk), then ends its thread.
  ~Recorder() override;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Never waits: a camera whose samples wait for the recorder's thread beyond a second's loses
  // the newest ones up to a key frame that finds room (counted as dropped).
  void take(std::shared_ptr<const H264Sample> sample) override;
  // The camera's segment ends after the samples taken before.
  void forget(const std::string& camera_id) override;

  std::uint64_t recorded() const { return recorded_; }
  // Frames not recorded since the recorder started: the disk or the encoders behind, or
  // recording stopped by a failure.
  std::uint64_t dropped() const;

 private:
  struct Item {
    std::shared_ptr<const H264Sample> sample;  // null: the camera left
    WallClock::time_point arrived;             // the frame's time in UTC
  };
  struct Camera;

  void run();
  void take_item(const std::string& id, Item item);
  void start_segment(const std::string& id, Camera& camera, const Item& item);
  void end_segment(Camera& camera);
  // Segments that fail or whose time is up, and ending segments that completed.
  void check_segments();
  void fail(const std::string& id, Camera& camera, const std::string& why);
  // Cuts a segment whose writes stopped part-way back to its last whole fragment (mp4_tail.h),
  // saying so when it cannot; returns the file's length.
  std::uintmax_t trim_cut(const std::string& path);
  // Deletes the oldest segment that is not written and began before `before`; false when none.
  bool delete_oldest(WallClock::time_point before);

  SegmentIndex& index_;
  CameraEncoders& encoders_;
  const std::uint64_t encoders_dropped_before_;
  const std::chrono::seconds segment_length_;
  std::atomic<std::uint64_t> recorded_{0};
  std::atomic<std::uint64_t> dropped_{0};

  std::mutex mutex_;  // guards what follows, shared with publish() and forget()
  std::condition_variable wake_;
  std::map<std::string, std::deque<Item>> inbox_;
  std::map<std::string, bool> skipping_;  // a camera's samples, up to its next key frame
  bool stop_ = false;

  // The recorder's thread's own.
  std::map<std::string, std::unique_ptr<Camera>> cameras_;
  struct Ending {
    std::unique_ptr<SegmentWriter> writer;
    std::string path;
  };
  std::deque<Ending> ending_;
  std::thread thread_;
};

}  // namespace hub
