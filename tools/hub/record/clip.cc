#include "hub/record/clip.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <chrono>
#include <stdexcept>
#include <utility>
#include <vector>

namespace hub {
namespace {

using Nanoseconds = std::chrono::nanoseconds;

// Frames a segment's reader decodes ahead of the MP4 at most.
constexpr int kFramesAhead = 8;
// Bytes pushed into the MP4's pipeline and not yet muxed (or encoded) at most.
constexpr guint64 kQueuedBytes = 256 * 1024;
// A pipeline that hands on nothing, and says neither its end nor an error, this long is stuck.
constexpr auto kStuckAfter = std::chrono::seconds(10);

struct Unref {
  void operator()(GstElement* element) const {
    gst_element_set_state(element, GST_STATE_NULL);
    gst_object_unref(element);
  }
};
using Pipeline = std::unique_ptr<GstElement, Unref>;

Pipeline launch(const std::string& line) {
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
  GError* error = nullptr;
  Pipeline pipeline(gst_parse_launch(line.c_str(), &error));
  if (error != nullptr) {
    const std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error("a pipeline cannot be made: " + message);
  }
  return pipeline;
}

GstElement* element(GstElement* pipeline, const char* name) {
  GstElement* found = gst_bin_get_by_name(GST_BIN(pipeline), name);
  gst_object_unref(found);  // the pipeline keeps it
  return found;
}

// Throws the error a pipeline stopped with, if any.
void throw_if_failed(GstElement* pipeline, const std::string& what) {
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
  gst_object_unref(bus);
  if (message == nullptr) return;
  GError* error = nullptr;
  gst_message_parse_error(message, &error, nullptr);
  const std::string text = error != nullptr ? error->message : "no reason given";
  if (error != nullptr) g_error_free(error);
  gst_message_unref(message);
  throw std::runtime_error(what + ": " + text);
}

// The sink's next sample; null at the pipeline's end. Throws the pipeline's error, or when it is
// stuck.
GstSample* pull(GstElement* pipeline, GstAppSink* sink, const std::string& what) {
  const auto stuck = std::chrono::steady_clock::now() + kStuckAfter;
  for (;;) {
    if (GstSample* sample = gst_app_sink_try_pull_sample(sink, 100 * GST_MSECOND)) return sample;
    throw_if_failed(pipeline, what);
    if (gst_app_sink_is_eos(sink)) return nullptr;
    if (std::chrono::steady_clock::now() >= stuck)
      throw std::runtime_error(what + ": GStreamer handed nothing on for 10 s");
  }
}

Nanoseconds since_epoch(WallClock::time_point time) {
  return std::chrono::duration_cast<Nanoseconds>(time.time_since_epoch());
}

// An MP4 made of frames pushed in with their times, after `chain` (an encoder for raw frames,
// else nothing), its bytes taken as mp4mux hands them on.
class Mp4Output {
 public:
  explicit Mp4Output(std::string chain) : chain_(std::move(chain)) {}

  bool started() const { return pipeline_ != nullptr; }

  // Waits for the pipeline when what it holds unmuxed passes kQueuedBytes, taking its bytes into
  // `out` meanwhile.
  void push(GstSample* sample, Nanoseconds at, std::string& out) {
    if (!pipeline_) {
      pipeline_ = launch("appsrc name=in format=time " + chain_ +
                         " ! h264parse ! mp4mux fragment-duration=1000 streamable=true"
                         " ! appsink name=out sync=false");
      source_ = GST_APP_SRC(element(pipeline_.get(), "in"));
      sink_ = GST_APP_SINK(element(pipeline_.get(), "out"));
      gst_app_src_set_caps(source_, gst_sample_get_caps(sample));
      gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING);
    }
    const auto stuck = std::chrono::steady_clock::now() + kStuckAfter;
    while (gst_app_src_get_current_level_bytes(source_) > kQueuedBytes) {
      if (take_one(out, 10 * GST_MSECOND)) continue;
      throw_if_failed(pipeline_.get(), "making the MP4");
      if (std::chrono::steady_clock::now() >= stuck)
        throw std::runtime_error("making the MP4: GStreamer took no frame for 10 s");
    }
    GstBuffer* buffer = gst_buffer_copy(gst_sample_get_buffer(sample));
    GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(at.count());
    GST_BUFFER_DTS(buffer) = GST_BUFFER_PTS(buffer);
    gst_app_src_push_buffer(source_, buffer);
    take(out);
  }

  // What the MP4 has made so far, without waiting.
  void take(std::string& out) {
    while (take_one(out, 0)) {
    }
  }

  // The MP4's end, waited for.
  void finish(std::string& out) {
    gst_app_src_end_of_stream(source_);
    while (GstSample* sample = pull(pipeline_.get(), sink_, "making the MP4")) append(sample, out);
  }

 private:
  bool take_one(std::string& out, GstClockTime wait) {
    GstSample* sample = gst_app_sink_try_pull_sample(sink_, wait);
    if (sample == nullptr) return false;
    append(sample, out);
    return true;
  }

  static void append(GstSample* sample, std::string& out) {
    GstMapInfo map;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      out.append(reinterpret_cast<const char*>(map.data), map.size);
      gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
  }

  std::string chain_;
  Pipeline pipeline_;
  GstAppSrc* source_ = nullptr;
  GstAppSink* sink_ = nullptr;
};

}  // namespace

struct RecordingMp4::Impl {
  Impl(const SegmentIndex& index_, const std::string& camera, WallClock::time_point from_,
       WallClock::time_point to_, int speed_)
      : index(index_),
        segments(index_.between(camera, from_, to_)),
        from(since_epoch(from_)),
        to(since_epoch(to_)),
        speed(speed_),
        // The recorder's encoder settings, on one thread.
        out(speed_ > 1 ? "! x264enc tune=zerolatency speed-preset=ultrafast bframes=0 "
                         "key-int-max=30 pass=qual quantizer=23 threads=1 ! "
                         "video/x-h264,profile=constrained-baseline"
                       : "") {}

  ~Impl() { release_held(); }

  // The next frame of the segments with its time since the epoch; null after the last before
  // `to`.
  GstSample* read(Nanoseconds& at) {
    for (;;) {
      if (!reader) {
        if (next_segment >= segments.size()) return nullptr;
        const Segment& segment = segments[next_segment++];
        file = index.file(segment.path);
        reader =
            launch(std::string("filesrc name=file ! qtdemux ! video/x-h264 ") +
                   (speed > 1 ? "! h264parse ! avdec_h264 max-threads=1 " : "") +
                   "! appsink name=out sync=false max-buffers=" + std::to_string(kFramesAhead));
        g_object_set(element(reader.get(), "file"), "location", file.c_str(), nullptr);
        frames = GST_APP_SINK(element(reader.get(), "out"));
        gst_element_set_state(reader.get(), GST_STATE_PLAYING);
        segment_start = since_epoch(segment.start);
      }
      GstSample* sample = pull(reader.get(), frames, "reading " + file);
      if (sample == nullptr) {
        reader.reset();
        continue;
      }
      at = segment_start + Nanoseconds(GST_BUFFER_PTS(gst_sample_get_buffer(sample)));
      if (at < to) return sample;
      gst_sample_unref(sample);
      reader.reset();
      next_segment = segments.size();
      return nullptr;
    }
  }

  // Reads one frame and pushes it when the MP4 keeps it; false after the last.
  bool step(std::string& bytes) {
    Nanoseconds at{};
    GstSample* sample = read(at);
    if (sample == nullptr) return false;
    if (speed > 1)
      keep_every_nth(sample, at, bytes);
    else
      keep_from_key_frame(sample, at, bytes);
    gst_sample_unref(sample);
    return true;
  }

  void keep_every_nth(GstSample* sample, Nanoseconds at, std::string& bytes) {
    if (at < from || seen++ % speed != 0) return;
    if (origin.count() < 0) origin = at;
    out.push(sample, (at - origin) / speed, bytes);
  }

  // Frames from the last key frame before `from` are held until one reaches `from`.
  void keep_from_key_frame(GstSample* sample, Nanoseconds at, std::string& bytes) {
    if (origin.count() >= 0) return out.push(sample, at - origin, bytes);
    const bool key =
        !GST_BUFFER_FLAG_IS_SET(gst_sample_get_buffer(sample), GST_BUFFER_FLAG_DELTA_UNIT);
    if (key) release_held();
    if (held.empty() && !key) return;  // no key frame to decode it from
    held.emplace_back(gst_sample_ref(sample), at);
    if (at < from) return;
    origin = held.front().second;
    for (const auto& [h, h_at] : held) out.push(h, h_at - origin, bytes);
    release_held();
  }

  void release_held() {
    for (const auto& [sample, at] : held) gst_sample_unref(sample);
    held.clear();
  }

  const SegmentIndex& index;
  const std::vector<Segment> segments;
  const Nanoseconds from, to;
  const int speed;
  std::size_t next_segment = 0;
  Pipeline reader;
  GstAppSink* frames = nullptr;
  std::string file;
  Nanoseconds segment_start{};
  Mp4Output out;
  Nanoseconds origin{-1};
  long long seen = 0;
  std::vector<std::pair<GstSample*, Nanoseconds>> held;
  std::string made;  // what the frames read up to the first kept made of the MP4
  bool finished = false;
};

RecordingMp4::RecordingMp4(const SegmentIndex& index, const std::string& camera,
                           WallClock::time_point from, WallClock::time_point to, int speed)
    : impl_(std::make_unique<Impl>(index, camera, from, to, speed)) {}

RecordingMp4::~RecordingMp4() = default;

bool RecordingMp4::start(const std::function<bool()>& cancelled) {
  while (!impl_->out.started())
    if (cancelled() || !impl_->step(impl_->made)) return false;
  return true;
}

bool RecordingMp4::next(std::string& out) {
  if (impl_->finished) return false;
  out += std::exchange(impl_->made, {});
  if (impl_->step(out)) return true;
  impl_->out.finish(out);
  impl_->finished = true;
  return false;
}

namespace {

std::optional<std::string> whole(RecordingMp4& mp4) {
  if (!mp4.start([] { return false; })) return std::nullopt;
  std::string bytes;
  while (mp4.next(bytes)) {
  }
  return bytes;
}

}  // namespace

std::optional<std::string> make_clip(const SegmentIndex& index, const std::string& camera,
                                     WallClock::time_point from, WallClock::time_point to) {
  RecordingMp4 mp4(index, camera, from, to, 1);
  return whole(mp4);
}

std::optional<std::string> make_timelapse(const SegmentIndex& index, const std::string& camera,
                                          WallClock::time_point from, WallClock::time_point to,
                                          int speed) {
  RecordingMp4 mp4(index, camera, from, to, speed);
  return whole(mp4);
}

}  // namespace hub
