// A camera's recordings from one time to another as one MP4, made from its segments as they are
// read, a frame at a time, so that it is sent as it is made and never held whole:
// - a clip, joined without encoding again: it starts at the last key frame at or before the
//   range's start (at most a second early, as the recorder makes a key frame a second) and keeps
//   every frame's time, so a pause of the camera stays a pause and a missing segment a jump;
// - a time-lapse, decoded and encoded again as the cameras' encoders do (camera_encoder.h): one
//   frame in every `speed`, each shown `speed` times sooner than it came.
// The segments are read with GStreamer (qtdemux, and avdec_h264 for a time-lapse); the MP4 is
// fragmented, muxed on the caller's thread (mp4_muxer.h). What one holds is a few frames in the
// reader's queue and the fragment being muxed (a second of video), whatever the range's length.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "hub/record/segment_index.h"

namespace hub {

class RecordingMp4 {
 public:
  // `speed` 1: a clip; from 2 on, a time-lapse. The segments are those of `index` that overlap
  // the range now.
  RecordingMp4(const SegmentIndex& index, const std::string& camera, WallClock::time_point from,
               WallClock::time_point to, int speed);
  ~RecordingMp4();
  RecordingMp4(const RecordingMp4&) = delete;
  RecordingMp4& operator=(const RecordingMp4&) = delete;

  // Reads up to the first frame the MP4 keeps, looking at `cancelled` between frames: false when
  // there is none (nothing is recorded then) or when cancelled.
  bool start(const std::function<bool()>& cancelled);
  // After start() returned true: reads one frame more and appends what the MP4 has made meanwhile
  // to `out` (often nothing: a fragment is handed on at each key frame); false once the MP4 is
  // complete. Throws std::runtime_error when a segment cannot be read or the MP4 not made.
  bool next(std::string& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The MP4's bytes whole (fragmented, H.264); nullopt when nothing is recorded in the range.
// Throw std::runtime_error as RecordingMp4 does.
std::optional<std::string> make_clip(const SegmentIndex& index, const std::string& camera,
                                     WallClock::time_point from, WallClock::time_point to);
std::optional<std::string> make_timelapse(const SegmentIndex& index, const std::string& camera,
                                          WallClock::time_point from, WallClock::time_point to,
                                          int speed);

}  // namespace hub
