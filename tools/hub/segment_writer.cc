#include "hub/segment_writer.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <stdexcept>
#include <utility>

namespace hub {
namespace {

// Samples that may wait for the disk before more are dropped: a second at 30 fps.
constexpr guint64 kQueuedFrames = 30;
// How long a segment's last frame shows: a frame at 30 fps, the cameras' usual rate.
constexpr GstClockTime kLastFrameDuration = GST_SECOND / 30;

void release_sample(gpointer sample) {
  delete static_cast<std::shared_ptr<const H264Sample>*>(sample);
}

}  // namespace

void SegmentWriter::check_elements() {
  try {
    require_elements({{"appsrc", "gstreamer1.0-plugins-base"},
                      {"x264enc", "gstreamer1.0-plugins-ugly"},
                      {"h264parse", "gstreamer1.0-plugins-bad"},
                      {"mp4mux", "gstreamer1.0-plugins-good"},
                      {"qtdemux", "gstreamer1.0-plugins-good"},
                      {"filesink", "gstreamer1.0 (core)"},
                      {"avdec_h264", "gstreamer1.0-libav"}},
                     "recording");
  } catch (const std::runtime_error& e) {
    throw SegmentError(e.what());
  }
}

SegmentWriter::SegmentWriter(const std::string& path, GstCaps* caps) {
  // mp4mux makes a fragment at the first key frame a second or more after the last one's start
  // (the encoder makes one every half second). The file is written as the fragments come (no
  // buffering in filesink), so that a cut loses at most the fragment being made.
  const std::string line =
      "appsrc name=source format=time is-live=false do-timestamp=false max-buffers=" +
      std::to_string(kQueuedFrames) +
      " ! video/x-h264 ! mp4mux fragment-duration=1000"
      " ! filesink name=sink buffer-mode=unbuffered sync=false";
  try {
    pipeline_ = std::make_unique<LaunchedPipeline>(line);
  } catch (const std::runtime_error& e) {
    throw SegmentError(std::string("the recording pipeline cannot be made (") + e.what() +
                       "; GStreamer's mp4mux is in gstreamer1.0-plugins-good)");
  }
  gst_app_src_set_caps(GST_APP_SRC(pipeline_->source()), caps);
  GstElement* sink = pipeline_->element("sink");
  g_object_set(sink, "location", path.c_str(), nullptr);
  gst_object_unref(sink);
  if (!pipeline_->play()) {
    poll();
    throw SegmentError(error_.empty() ? "the recording pipeline does not start" : error_);
  }
}

SegmentWriter::~SegmentWriter() = default;

bool SegmentWriter::add(std::shared_ptr<const H264Sample> sample, std::chrono::nanoseconds at) {
  if (state_ != State::kWriting) return false;
  GstAppSrc* source = GST_APP_SRC(pipeline_->source());
  if (gst_app_src_get_current_level_buffers(source) >= kQueuedFrames) return false;
  const std::string& bytes = sample->bytes;
  const bool key = sample->key;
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
  if (state_ == State::kWriting) gst_app_src_end_of_stream(GST_APP_SRC(pipeline_->source()));
}

SegmentWriter::State SegmentWriter::poll() {
  if (state_ != State::kWriting) return state_;
  if (const auto end = pipeline_->end()) {
    state_ = end->failed ? State::kFailed : State::kFinished;
    error_ = end->error;
    out_of_space_ = end->out_of_space;
  }
  return state_;
}

}  // namespace hub
