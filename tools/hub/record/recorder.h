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
// muxes each sample into the camera's segment, writing a fragment as each key frame ends one. A
// disk that cannot keep up costs recorded frames (counted), never the live ones.
//
// Retention (retention.h) is the storage keeper's (storage_keeper.h). A segment whose write fails
// is cut back to its last whole fragment, so that it plays to there (mp4_tail.h), as is each
// camera's last segment at start (the hub may have been killed mid-write); one that holds no whole
// fragment is deleted, so that no file of the hub's holds nothing to play. A write that failed for
// lack of space asks retention to make room at once; the camera's next segment starts at the
// first key frame that finds room, and the seconds between are said in one line when it does
// (or when the camera leaves or the hub stops), as the camera and their times in UTC. After any
// other failure the camera's recording stops with one line and is tried again a minute later.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "hub/base/clock.h"
#include "hub/base/stoppable_thread.h"
#include "hub/record/segment_index.h"
#include "hub/video/camera_encoders.h"
#include "hub/video/h264_sample.h"

namespace hub {

class SegmentWriter;

// Creates `folder` when it is missing and checks that files can be made in it; throws
// tool::SystemError naming the call that failed and why.
void check_record_folder(const std::string& folder);

class Recorder : public H264Sink {
 public:
  // Records the samples of `encoders` into `index`'s folder; both must outlive the recorder.
  // `make_room` is called on the recorder's thread when a write fails for lack of space, with the
  // failed segment's start (what started before may go; it must not wait for the deleting). Throws
  // SegmentError (segment_writer.h) when GStreamer lacks an element that recording needs.
  // `clock` (which must outlive the recorder) says when a frame arrived in UTC, so where its
  // segments end and in which folders, and when waits and retries are up.
  Recorder(SegmentIndex& index, CameraEncoders& encoders, std::chrono::seconds segment_length,
           std::function<void(WallClock::time_point)> make_room = {},
           const Clock& clock = real_clock());
  // Completes every segment (waiting a few seconds at most for the disk), then ends its thread.
  ~Recorder() override;
  // The same, earlier (the destructor then has nothing left to do); from one thread.
  void stop();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Which cameras are recorded, asked at each sample (all without it); set before the first.
  // A camera that stops being recorded has its segment ended as if it had left, and its
  // recording starts again at its next key frame once it is.
  void record_only(std::function<bool(const std::string& camera)> records) {
    records_ = std::move(records);
  }

  // Never waits: a camera whose samples wait for the recorder's thread beyond a second's loses
  // the newest ones up to a key frame that finds room (counted as dropped).
  void take(std::shared_ptr<const H264Sample> sample) override;
  // The camera's segment ends after the samples taken before.
  void forget(const std::string& camera_id) override;

  std::uint64_t recorded() const { return recorded_; }
  // Frames not recorded since the recorder started: the disk or the encoders behind, recording
  // stopped by a failure, and those a failed write lost (past a cut segment's last whole fragment).
  std::uint64_t dropped() const;

 private:
  struct Item {
    std::shared_ptr<const H264Sample> sample;  // null: the camera left
    WallClock::time_point arrived;             // the frame's time in UTC
  };
  struct Camera;

  using Steady = std::chrono::steady_clock;

  void run();
  // Under mutex_: queues the camera's item; whether the thread must be woken (nothing was
  // queued), once the lock is let go.
  bool queue_locked(const std::string& id, Item item);
  // The next moment check_segments() has something to do without a new sample (a silent
  // camera's segment to end, a full disk to say, bytes that wait for a pipe); none: nothing
  // until a sample comes.
  std::optional<Steady::time_point> next_check() const;
  void take_item(const std::string& id, Item item);
  void start_segment(const std::string& id, Camera& camera, const Item& item);
  void end_segment(const std::string& id, Camera& camera);
  // Segments that fail or whose time is up, and ending segments that completed.
  void check_segments();
  void fail(const std::string& id, Camera& camera, const std::string& why);
  // A segment whose writes stopped (`camera`'s, or one ending) is cut back to its last whole
  // fragment (mp4_tail.h), or deleted when it holds none; the frames it lost are moved from the
  // recorded to the dropped. Returns until when it holds the camera's frames.
  WallClock::time_point settle(const std::string& path, WallClock::time_point start,
                               std::uint64_t frames);
  // The disk was full: the camera's frames from `from` on are lost until a segment holds them.
  // `start`: the failed segment's.
  void lost_from(const std::string& id, Camera& camera, WallClock::time_point start,
                 WallClock::time_point from, std::uint64_t frames);
  // Says the camera's lost stretch, up to `to`, in one line; and its end.
  void say_lost(const std::string& id, Camera& camera, WallClock::time_point to);
  // Whether the camera's segment being written holds a whole fragment on disk.
  bool holds_a_fragment(const Camera& camera) const;

  SegmentIndex& index_;
  CameraEncoders& encoders_;
  const std::uint64_t encoders_dropped_before_;
  const std::chrono::seconds segment_length_;
  const std::function<void(WallClock::time_point)> make_room_;
  const Clock& clock_;
  std::function<bool(const std::string&)> records_;
  std::atomic<std::uint64_t> recorded_{0};
  std::atomic<std::uint64_t> dropped_{0};

  std::mutex mutex_;  // guards what follows, shared with publish() and forget()
  std::map<std::string, std::deque<Item>> inbox_;
  std::map<std::string, bool> skipping_;  // a camera's samples, up to its next key frame
  std::set<std::string> paused_;          // cameras not recorded now (records_)

  // The recorder's thread's own.
  std::map<std::string, std::unique_ptr<Camera>> cameras_;
  struct Ending {
    std::unique_ptr<SegmentWriter> writer;
    std::string path;
    std::string camera;
    WallClock::time_point start;
    std::uint64_t frames = 0;  // added to it
  };
  std::deque<Ending> ending_;
  StoppableThread thread_{mutex_};
};

}  // namespace hub
