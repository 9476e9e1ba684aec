#include "hub/record/segment_writer.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

namespace hub {
namespace {

// Samples that may wait for the disk before more are dropped: a second at 30 fps, which also
// covers a new segment's start.
constexpr guint64 kQueuedFrames = 30;
// How long a segment's last frame shows: a frame at 30 fps, the cameras' usual rate.
constexpr GstClockTime kLastFrameDuration = GST_SECOND / 30;

void release_sample(gpointer sample) {
  delete static_cast<std::shared_ptr<const H264Sample>*>(sample);
}

}  // namespace

struct SegmentWriter::Pipeline {
  GstElement* bin = nullptr;
  GstElement* source = nullptr;
  GstBus* bus = nullptr;
  ~Pipeline() {
    if (bin != nullptr) gst_element_set_state(bin, GST_STATE_NULL);
    if (bus != nullptr) gst_object_unref(bus);
    if (source != nullptr) gst_object_unref(source);
    if (bin != nullptr) gst_object_unref(bin);
  }
};

void SegmentWriter::check_elements() {
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
  const std::pair<const char*, const char*> needed[] = {
      {"appsrc", "gstreamer1.0-plugins-base"},   {"x264enc", "gstreamer1.0-plugins-ugly"},
      {"h264parse", "gstreamer1.0-plugins-bad"}, {"mp4mux", "gstreamer1.0-plugins-good"},
      {"qtdemux", "gstreamer1.0-plugins-good"},  {"filesink", "gstreamer1.0 (core)"},
      {"avdec_h264", "gstreamer1.0-libav"}};
  for (const auto& [element, package] : needed) {
    GstElementFactory* factory = gst_element_factory_find(element);
    if (factory == nullptr)
      throw SegmentError(std::string("recording needs GStreamer's ") + element + " (in " + package +
                         ")");
    gst_object_unref(factory);
  }
}

SegmentWriter::SegmentWriter(const std::string& path, GstCaps* caps)
    : pipeline_(std::make_unique<Pipeline>()) {
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
  // mp4mux cuts a fragment at key frames (the encoder makes one every second), at least every
  // second. The file is written as the fragments come (no buffering in filesink), so that a
  // cut loses at most the fragment being made.
  const std::string line =
      "appsrc name=source format=time is-live=false do-timestamp=false max-buffers=" +
      std::to_string(kQueuedFrames) +
      " ! video/x-h264 ! mp4mux fragment-duration=1000"
      " ! filesink name=sink buffer-mode=unbuffered sync=false";
  GError* error = nullptr;
  pipeline_->bin = gst_parse_launch(line.c_str(), &error);
  if (pipeline_->bin == nullptr || error != nullptr) {
    const std::string message = error != nullptr ? error->message : "no reason given";
    if (error != nullptr) g_error_free(error);
    throw SegmentError("the recording pipeline cannot be made (" + message +
                       "; GStreamer's mp4mux is in gstreamer1.0-plugins-good)");
  }
  pipeline_->source = gst_bin_get_by_name(GST_BIN(pipeline_->bin), "source");
  gst_app_src_set_caps(GST_APP_SRC(pipeline_->source), caps);
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline_->bin), "sink");
  g_object_set(sink, "location", path.c_str(), nullptr);
  gst_object_unref(sink);
  pipeline_->bus = gst_element_get_bus(pipeline_->bin);
  if (gst_element_set_state(pipeline_->bin, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    poll();
    throw SegmentError(error_.empty() ? "the recording pipeline does not start" : error_);
  }
}

SegmentWriter::~SegmentWriter() = default;

bool SegmentWriter::add(std::shared_ptr<const H264Sample> sample, std::chrono::nanoseconds at) {
  if (state_ != State::kWriting) return false;
  GstAppSrc* source = GST_APP_SRC(pipeline_->source);
  const bool key = sample->key;
  // Frames behind a dropped one cannot be decoded: once the writes are behind, the segment takes
  // nothing until a key frame finds them caught up.
  if (gst_app_src_get_current_level_buffers(source) >= kQueuedFrames)
    skipping_ = true;
  else if (key)
    skipping_ = false;
  if (skipping_) return false;
  const std::string& bytes = sample->bytes;
  // The buffer keeps the sample alive and reads its bytes where they are.
  GstBuffer* buffer = gst_buffer_new_wrapped_full(
      GST_MEMORY_FLAG_READONLY, const_cast<char*>(bytes.data()), bytes.size(), 0, bytes.size(),
      new std::shared_ptr<const H264Sample>(std::move(sample)), release_sample);
  GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(at.count());
  GST_BUFFER_DTS(buffer) = GST_BUFFER_PTS(buffer);
  // mp4mux gives each sample the time to the next; the last of the segment, this.
  GST_BUFFER_DURATION(buffer) = kLastFrameDuration;
  if (!key) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  return gst_app_src_push_buffer(source, buffer) == GST_FLOW_OK;
}

void SegmentWriter::finish() {
  if (state_ == State::kWriting) gst_app_src_end_of_stream(GST_APP_SRC(pipeline_->source));
}

SegmentWriter::State SegmentWriter::poll() {
  while (state_ == State::kWriting) {
    GstMessage* message = gst_bus_pop_filtered(
        pipeline_->bus, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (message == nullptr) break;
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) {
      state_ = State::kFinished;
    } else {
      GError* error = nullptr;
      gst_message_parse_error(message, &error, nullptr);
      error_ = std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(message))) + ": " +
               (error != nullptr ? error->message : "no reason given");
      // filesink says a full disk as GST_RESOURCE_ERROR_NO_SPACE_LEFT.
      out_of_space_ = error != nullptr && error->domain == GST_RESOURCE_ERROR &&
                      error->code == GST_RESOURCE_ERROR_NO_SPACE_LEFT;
      if (error != nullptr) g_error_free(error);
      state_ = State::kFailed;
    }
    gst_message_unref(message);
  }
  return state_;
}

}  // namespace hub
