#include "hub/clip.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace hub {
namespace {

struct Unref {
  void operator()(GstElement* element) const {
    gst_element_set_state(element, GST_STATE_NULL);
    gst_object_unref(element);
  }
};
using Pipeline = std::unique_ptr<GstElement, Unref>;

Pipeline launch(const std::string& line) {
  GError* error = nullptr;
  Pipeline pipeline(gst_parse_launch(line.c_str(), &error));
  if (error != nullptr) {
    const std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error("the clip's pipeline cannot be made: " + message);
  }
  return pipeline;
}

GstElement* element(GstElement* pipeline, const char* name) {
  GstElement* found = gst_bin_get_by_name(GST_BIN(pipeline), name);
  gst_object_unref(found);  // the pipeline keeps it
  return found;
}

// The error a pipeline stopped with, if any.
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

struct Sample {
  GstSample* sample;
  std::chrono::nanoseconds at;  // since the Unix epoch
};

}  // namespace

std::optional<std::string> make_clip(const SegmentIndex& index, const std::string& camera,
                                     WallClock::time_point from, WallClock::time_point to) {
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
  Pipeline out;
  GstElement* in = nullptr;
  GstElement* sink = nullptr;
  std::chrono::nanoseconds origin{-1};
  // Frames from the last key frame before `from`, held until one reaches `from`.
  std::vector<Sample> held;
  const auto push = [&](const Sample& s) {
    if (!out) {
      out = launch(
          "appsrc name=in format=time ! h264parse ! mp4mux fragment-duration=1000 streamable=true"
          " ! appsink name=out sync=false");
      in = element(out.get(), "in");
      sink = element(out.get(), "out");
      gst_app_src_set_caps(GST_APP_SRC(in), gst_sample_get_caps(s.sample));
      gst_element_set_state(out.get(), GST_STATE_PLAYING);
      origin = s.at;
    }
    GstBuffer* buffer = gst_buffer_copy(gst_sample_get_buffer(s.sample));
    GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>((s.at - origin).count());
    GST_BUFFER_DTS(buffer) = GST_BUFFER_PTS(buffer);
    gst_app_src_push_buffer(GST_APP_SRC(in), buffer);
  };
  const auto from_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(from.time_since_epoch());
  const auto to_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to.time_since_epoch());
  for (const Segment& segment : index.between(camera, from, to)) {
    Pipeline demux =
        launch("filesrc name=file ! qtdemux ! video/x-h264 ! appsink name=out sync=false");
    g_object_set(element(demux.get(), "file"), "location", index.file(segment.path).c_str(),
                 nullptr);
    GstAppSink* frames = GST_APP_SINK(element(demux.get(), "out"));
    gst_element_set_state(demux.get(), GST_STATE_PLAYING);
    const auto start =
        std::chrono::duration_cast<std::chrono::nanoseconds>(segment.start.time_since_epoch());
    bool past_end = false;
    while (GstSample* sample = gst_app_sink_pull_sample(frames)) {
      const GstBuffer* buffer = gst_sample_get_buffer(sample);
      const Sample s{sample, start + std::chrono::nanoseconds(GST_BUFFER_PTS(buffer))};
      if (s.at >= to_ns) {
        gst_sample_unref(sample);
        past_end = true;
        break;
      }
      if (origin.count() >= 0) {
        push(s);
        gst_sample_unref(sample);
        continue;
      }
      if (!GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) {
        for (const Sample& h : held) gst_sample_unref(h.sample);
        held.clear();
      }
      if (held.empty() && GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) {
        gst_sample_unref(sample);  // no key frame to decode it from
        continue;
      }
      held.push_back(s);
      if (s.at >= from_ns) {
        for (const Sample& h : held) {
          push(h);
          gst_sample_unref(h.sample);
        }
        held.clear();
      }
    }
    throw_if_failed(demux.get(), "reading " + index.file(segment.path));
    if (past_end) break;
  }
  for (const Sample& h : held) gst_sample_unref(h.sample);
  if (!out) return std::nullopt;
  gst_app_src_end_of_stream(GST_APP_SRC(in));
  std::string bytes;
  while (GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
    GstMapInfo map;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      bytes.append(reinterpret_cast<const char*>(map.data), map.size);
      gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
  }
  throw_if_failed(out.get(), "making the clip");
  return bytes;
}

}  // namespace hub
