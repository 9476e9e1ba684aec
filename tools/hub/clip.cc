/*
 * Builds an MP4 in memory from a camera's recorded segments. read_frames() demuxes the segments in
 * turn and hands frames, with their time since the epoch, to a callback that picks them, shifts
 * their times and pushes them into an Mp4Output. That output builds its pipeline at the first push
 * and gives up its bytes in finish(), so a range that yields no frame gives nullopt. Pipeline
 * errors wait on the bus until the samples stop coming and are then thrown.
 */
#include "hub/clip.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

namespace hub {
namespace {

using Nanoseconds = std::chrono::nanoseconds;

struct Unref {
  // An element must be back in the NULL state before its last reference goes.
  void operator()(GstElement* element) const {
    gst_element_set_state(element, GST_STATE_NULL);
    gst_object_unref(element);
  }
};
using Pipeline = std::unique_ptr<GstElement, Unref>;

Pipeline launch(const std::string& line) {
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
  GError* error = nullptr;
  // gst_parse_launch may return a pipeline along with an error; the unique_ptr then releases it as
  // the throw below leaves the function.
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

Nanoseconds since_epoch(WallClock::time_point time) {
  return std::chrono::duration_cast<Nanoseconds>(time.time_since_epoch());
}

// Hands `take` every frame of the camera's segments that overlap [from, to), in order, with its
// time since the epoch, until a frame at or past `to` or until `take` returns false. `decode`:
// pictures (raw video) rather than H.264.
void read_frames(const SegmentIndex& index, const std::string& camera, WallClock::time_point from,
                 WallClock::time_point to, bool decode,
                 const std::function<bool(GstSample*, Nanoseconds)>& take) {
  for (const Segment& segment : index.between(camera, from, to)) {
    Pipeline demux =
        launch(std::string("filesrc name=file ! qtdemux ! video/x-h264 ") +
               (decode ? "! h264parse ! avdec_h264 " : "") + "! appsink name=out sync=false");
    g_object_set(element(demux.get(), "file"), "location", index.file(segment.path).c_str(),
                 nullptr);
    GstAppSink* frames = GST_APP_SINK(element(demux.get(), "out"));
    gst_element_set_state(demux.get(), GST_STATE_PLAYING);
    const Nanoseconds start = since_epoch(segment.start);
    bool go_on = true;
    while (GstSample* sample = go_on ? gst_app_sink_pull_sample(frames) : nullptr) {
      const Nanoseconds at = start + Nanoseconds(GST_BUFFER_PTS(gst_sample_get_buffer(sample)));
      // `to` is exclusive. The sample is released right after the call, so a callback that keeps
      // it must take its own reference.
      go_on = at < since_epoch(to) && take(sample, at);
      gst_sample_unref(sample);
    }
    // The sink gives null both at the end and after a failure; the bus tells them apart.
    throw_if_failed(demux.get(), "reading " + index.file(segment.path));
    if (!go_on) return;
  }
}

// An MP4 made of frames pushed in with their times, after `chain` (an encoder for raw frames,
// else nothing).
class Mp4Output {
 public:
  explicit Mp4Output(std::string chain) : chain_(std::move(chain)) {}

  void push(GstSample* sample, Nanoseconds at) {
    // The caps are known only once a sample is here. streamable=true keeps mp4mux from seeking
    // back to complete its header, so the pieces an appsink receives can simply be joined.
    if (!pipeline_) {
      pipeline_ = launch("appsrc name=in format=time " + chain_ +
                         " ! h264parse ! mp4mux fragment-duration=1000 streamable=true"
                         " ! appsink name=out sync=false");
      gst_app_src_set_caps(GST_APP_SRC(element(pipeline_.get(), "in")),
                           gst_sample_get_caps(sample));
      gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING);
    }
    // The copy gets times of its own and leaves the caller's sample unchanged; appsrc takes
    // ownership of it. Equal decoding and presentation times suit only a stream without reordered
    // frames.
    GstBuffer* buffer = gst_buffer_copy(gst_sample_get_buffer(sample));
    GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(at.count());
    GST_BUFFER_DTS(buffer) = GST_BUFFER_PTS(buffer);
    gst_app_src_push_buffer(GST_APP_SRC(element(pipeline_.get(), "in")), buffer);
  }

  std::optional<std::string> finish() {
    if (!pipeline_) return std::nullopt;
    gst_app_src_end_of_stream(GST_APP_SRC(element(pipeline_.get(), "in")));
    GstAppSink* sink = GST_APP_SINK(element(pipeline_.get(), "out"));
    std::string bytes;
    while (GstSample* sample = gst_app_sink_pull_sample(sink)) {
      GstMapInfo map;
      GstBuffer* buffer = gst_sample_get_buffer(sample);
      if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        bytes.append(reinterpret_cast<const char*>(map.data), map.size);
        gst_buffer_unmap(buffer, &map);
      }
      gst_sample_unref(sample);
    }
    throw_if_failed(pipeline_.get(), "making the MP4");
    return bytes;
  }

 private:
  std::string chain_;
  Pipeline pipeline_;
};

}  // namespace

// H.264 decodes only from a key frame. With key frames at 9, 10 and 11 s and `from` at 10.5 s, the
// one at 10 s empties `held` of the frames since 9 s; the first frame at or past 10.5 s then sets
// the origin to 10 s and sends out what is held, starting at time 0.
std::optional<std::string> make_clip(const SegmentIndex& index, const std::string& camera,
                                     WallClock::time_point from, WallClock::time_point to) {
  Mp4Output out("");
  Nanoseconds origin{-1};
  // Frames from the last key frame before `from`, held until one reaches `from`.
  std::vector<std::pair<GstSample*, Nanoseconds>> held;
  const auto release_held = [&held] {
    for (const auto& [sample, at] : held) gst_sample_unref(sample);
    held.clear();
  };
  try {
    read_frames(index, camera, from, to, false, [&](GstSample* sample, Nanoseconds at) {
      if (origin.count() >= 0) {
        out.push(sample, at - origin);
        return true;
      }
      const bool key =
          !GST_BUFFER_FLAG_IS_SET(gst_sample_get_buffer(sample), GST_BUFFER_FLAG_DELTA_UNIT);
      if (key) release_held();
      if (held.empty() && !key) return true;  // no key frame to decode it from
      held.emplace_back(gst_sample_ref(sample), at);
      if (at >= since_epoch(from)) {
        origin = held.front().second;
        for (const auto& [h, h_at] : held) out.push(h, h_at - origin);
        release_held();
      }
      return true;
    });
  } catch (...) {
    // `held` owns a reference through each plain pointer, which would leak when reading throws.
    release_held();
    throw;
  }
  release_held();
  return out.finish();
}

std::optional<std::string> make_timelapse(const SegmentIndex& index, const std::string& camera,
                                          WallClock::time_point from, WallClock::time_point to,
                                          int speed) {
  // The recorder's encoder settings.
  Mp4Output out(
      "! x264enc tune=zerolatency speed-preset=ultrafast bframes=0 key-int-max=30 pass=qual "
      "quantizer=23 ! video/x-h264,profile=constrained-baseline");
  Nanoseconds origin{-1};
  long long seen = 0;
  read_frames(index, camera, from, to, true, [&](GstSample* sample, Nanoseconds at) {
    // Earlier frames still have to be decoded, as later ones may build on them, but they are not
    // counted.
    if (at < since_epoch(from)) return true;
    // With a speed of 10, frames 0, 10 and 20 are kept, and one that came 5 s after the first is
    // shown at 0.5 s. `speed` must be at least 1, as it divides here.
    if (seen++ % speed != 0) return true;
    if (origin.count() < 0) origin = at;
    out.push(sample, (at - origin) / speed);
    return true;
  });
  return out.finish();
}

}  // namespace hub
