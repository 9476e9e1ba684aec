// The web server's answers about recordings: /camera/ID/recordings.json?from=T&to=T, the segments
// recorded in a range, and /recordings/ID/YYYY-MM-DD/HH-MM-SS.mp4, a segment's file, whole or a
// byte range of it. Only files in the segment index are served: files of the hub's naming that
// it wrote or found under its folder, never a path of the client's making.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "hub/answer/download.h"
#include "hub/answer/query_value.h"
#include "hub/answer/web_answer.h"
#include "hub/record/segment_index.h"

namespace hub {

// A request for a download, judged on the web server's thread: refused at once (`answer`, a
// 400 or 404), or the download's source, for the heavy pool.
struct RecordingAnswer {
  RecordingAnswer(WebAnswer refusal) : answer(std::move(refusal)) {}  // NOLINT: a refusal
  explicit RecordingAnswer(std::unique_ptr<DownloadSource> made) : source(std::move(made)) {}
  WebAnswer answer;
  std::unique_ptr<DownloadSource> source;  // null: refused
};

// A Range header's one byte range against a file of `size` bytes.
struct ByteRange {
  enum class Kind { kWhole, kPart, kUnsatisfiable };
  Kind kind = Kind::kWhole;
  std::uintmax_t first = 0;  // kPart: the first and last byte, both included
  std::uintmax_t last = 0;
};
// "bytes=A-B", "bytes=A-" or "bytes=-N" (the last N bytes), clipped to the file. No header, or
// one of another unit or of several ranges, is the whole file (a server may ignore Range); a
// range that starts past the end is unsatisfiable.
ByteRange byte_range(std::optional<std::string_view> header, std::uintmax_t size);

// `index` null: the hub does not record (404). from= and to=, each as read_time() takes it,
// default to the last 24 hours.
WebAnswer recordings_answer(const SegmentIndex* index, const std::string& camera,
                            std::string_view target, WallClock::time_point now);
// /camera/ID/clip.mp4?from=T&to=T, at most `longest`, or with `timelapse`
// /camera/ID/timelapse.mp4?from=T&to=T&speed=N (default 60), at most kTimelapseTimes `longest`
// a longer range gets 400 with a line that gives the limit. Quick: the source reads the
// segments (and for a time-lapse decodes and encodes them) on the heavy pool, as it is sent
// (clip.h); it answers 404 when nothing is recorded then.
// What a clip's or time-lapse's query asks for.
struct ClipRequest {
  WallClock::time_point from, to;  // within the hub's times (iso_time.h), to after from
  int speed = 60;                  // a time-lapse keeps one frame in `speed`
};
// The request of a clip_answer() target, or the 400 answer that refuses it: a time missing,
// malformed or outside the hub's times, to not after from, a range longer than the limit, a
// speed out of its bounds.
std::variant<ClipRequest, WebAnswer> clip_request(std::string_view target, bool timelapse,
                                                  std::chrono::seconds longest);
RecordingAnswer clip_answer(const SegmentIndex* index, const std::string& camera,
                            std::string_view target, bool timelapse, std::chrono::seconds longest);
// A clip or time-lapse holds a few frames whatever its range; a time-lapse decodes every frame
// of its range, so its range costs time more than memory.
constexpr int kTimelapseTimes = 24;
// A segment's file from the disk in pieces, whole (200) or the Range asked for (206, or 416 past
// its end); 404 for a path that is not in the index.
std::unique_ptr<DownloadSource> segment_source(const SegmentIndex* index, const std::string& path,
                                               std::optional<std::string> range);

}  // namespace hub
