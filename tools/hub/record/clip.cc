#include "hub/record/clip.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "hub/video/camera_encoder.h"
#include "hub/video/mp4_muxer.h"

namespace hub {
namespace {

using Nanoseconds = std::chrono::nanoseconds;

// Frames a segment's reader decodes ahead of the MP4 at most.
constexpr int kFramesAhead = 8;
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

// The bytes of a sample's buffer.
class Mapped {
 public:
  explicit Mapped(GstSample* sample) : buffer_(gst_sample_get_buffer(sample)) {
    if (!gst_buffer_map(buffer_, &map_, GST_MAP_READ))
      throw std::runtime_error("a frame read from a recording cannot be mapped");
  }
  ~Mapped() { gst_buffer_unmap(buffer_, &map_); }
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  std::string_view bytes() const { return {reinterpret_cast<const char*>(map_.data), map_.size}; }
  std::uint8_t* data() const { return map_.data; }

 private:
  GstBuffer* buffer_;
  GstMapInfo map_{};
};

// An MP4 of frames given with their times, muxed as they come (mp4_muxer.h), its bytes appended
// to the string each call is given. A clip's frames are the recordings' samples as they are; a
// time-lapse's are decoded pictures, encoded again as the cameras' are (camera_encoder.h).
class Mp4Output {
 public:
  explicit Mp4Output(bool encode) : encode_(encode) {}

  bool started() const { return muxer_.has_value(); }

  void push(GstSample* sample, Nanoseconds at, std::string& out) {
    out_ = &out;
    if (encode_) return encode(sample, at);
    if (!muxer_) open(H264Format::of(gst_sample_get_caps(sample)));
    const Mapped frame(sample);
    const bool key =
        !GST_BUFFER_FLAG_IS_SET(gst_sample_get_buffer(sample), GST_BUFFER_FLAG_DELTA_UNIT);
    muxer_->add(frame.bytes(), key, at);
  }

  // The MP4's end.
  void finish(std::string& out) {
    out_ = &out;
    muxer_->finish();
  }

 private:
  void open(const H264Format& format) {
    muxer_.emplace(format, [this](Mp4Muxer::Piece, std::string_view bytes) { *out_ += bytes; });
  }

  void encode(GstSample* sample, Nanoseconds at) {
    GstVideoInfo info;
    if (!gst_video_info_from_caps(&info, gst_sample_get_caps(sample)))
      throw std::runtime_error("a decoded frame of a recording has no size");
    const int width = GST_VIDEO_INFO_WIDTH(&info), height = GST_VIDEO_INFO_HEIGHT(&info);
    if (!encoder_) encoder_.emplace("timelapse", width, height);
    const Mapped frame(sample);
    CameraFrame picture;
    picture.camera_id = "timelapse";
    picture.completed = std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(at));
    picture.set_picture(cv::Mat(height, width, CV_8UC3, frame.data(),
                                static_cast<std::size_t>(GST_VIDEO_INFO_PLANE_STRIDE(&info, 0))));
    const auto encoded = encoder_->encode(picture);
    if (!encoded) return;  // of another size, or no later than the last: not in order
    if (!muxer_) open(H264Format::of(encoded->caps.get()));
    muxer_->add(*encoded, at);
  }

  const bool encode_;
  std::optional<CameraEncoder> encoder_;
  std::optional<Mp4Muxer> muxer_;
  std::string* out_ = nullptr;  // where the pieces go, the current call's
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
        out(speed_ > 1) {}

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
                   (speed > 1 ? "! h264parse ! avdec_h264 max-threads=1 ! videoconvert ! "
                                "video/x-raw,format=BGR "
                              : "") +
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
