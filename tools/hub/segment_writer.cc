#include "hub/segment_writer.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video-event.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

namespace hub {
namespace {

// A key frame at least this often in a segment's time: each starts a fragment.
constexpr std::chrono::seconds kKeyInterval{1};
// Frames that may wait for the encoder and the disk before more are dropped: a second at 30 fps,
// which also covers a new segment's start (its encoder's set-up).
constexpr guint64 kQueuedFrames = 30;

void release_frame(gpointer frame) {
  delete static_cast<std::shared_ptr<const CameraFrame>*>(frame);
}

}  // namespace

struct SegmentWriter::Pipeline {
  GstElement* bin = nullptr;
  GstElement* source = nullptr;
  GstBus* bus = nullptr;
  int width = 0;
  int height = 0;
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
      {"appsrc", "gstreamer1.0-plugins-base"},  {"videoconvert", "gstreamer1.0-plugins-base"},
      {"x264enc", "gstreamer1.0-plugins-ugly"}, {"h264parse", "gstreamer1.0-plugins-bad"},
      {"mp4mux", "gstreamer1.0-plugins-good"},  {"qtdemux", "gstreamer1.0-plugins-good"},
      {"filesink", "gstreamer1.0 (core)"},      {"avdec_h264", "gstreamer1.0-libav"}};
  for (const auto& [element, package] : needed) {
    GstElementFactory* factory = gst_element_factory_find(element);
    if (factory == nullptr)
      throw SegmentError(std::string("recording needs GStreamer's ") + element + " (in " + package +
                         ")");
    gst_object_unref(factory);
  }
}

SegmentWriter::SegmentWriter(const std::string& path, int width, int height)
    : pipeline_(std::make_unique<Pipeline>()) {
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
  pipeline_->width = width;
  pipeline_->height = height;
  // The frames carry their own times (a camera's rate is not known, and a pause stays a pause);
  // the rate in the caps is nominal, for the encoder. Constant quality rather than a bit rate:
  // a still scene costs little. The file is written as the fragments come (no buffering in
  // filesink), so that a cut loses at most the fragment being made.
  const std::string line =
      "appsrc name=source format=time is-live=false do-timestamp=false max-buffers=" +
      std::to_string(kQueuedFrames) +
      " caps=video/x-raw,format=BGR,width=" + std::to_string(width) +
      ",height=" + std::to_string(height) +
      ",framerate=30/1"
      " ! videoconvert ! video/x-raw,format=I420"
      " ! x264enc tune=zerolatency speed-preset=ultrafast bframes=0 key-int-max=300 pass=qual"
      " quantizer=23"
      " ! video/x-h264,profile=constrained-baseline ! h264parse"
      " ! mp4mux fragment-duration=1000"
      " ! filesink name=sink buffer-mode=unbuffered sync=false";
  GError* error = nullptr;
  pipeline_->bin = gst_parse_launch(line.c_str(), &error);
  if (pipeline_->bin == nullptr || error != nullptr) {
    const std::string message = error != nullptr ? error->message : "no reason given";
    if (error != nullptr) g_error_free(error);
    throw SegmentError("the recording pipeline cannot be made (" + message +
                       "; GStreamer's x264enc is in gstreamer1.0-plugins-ugly, mp4mux in "
                       "gstreamer1.0-plugins-good, h264parse in gstreamer1.0-plugins-bad)");
  }
  pipeline_->source = gst_bin_get_by_name(GST_BIN(pipeline_->bin), "source");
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

bool SegmentWriter::add(std::shared_ptr<const CameraFrame> frame, std::chrono::nanoseconds at) {
  const cv::Mat& picture = frame->picture;
  if (picture.cols != pipeline_->width || picture.rows != pipeline_->height ||
      picture.type() != CV_8UC3 || !picture.isContinuous())
    throw std::invalid_argument("a picture of another size or form than the segment's");
  if (state_ != State::kWriting) return false;
  GstAppSrc* source = GST_APP_SRC(pipeline_->source);
  if (gst_app_src_get_current_level_buffers(source) >= kQueuedFrames) return false;
  if (last_key_.count() >= 0 && at - last_key_ >= kKeyInterval) {
    gst_element_send_event(pipeline_->source, gst_video_event_new_downstream_force_key_unit(
                                                  GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE,
                                                  GST_CLOCK_TIME_NONE, TRUE, 0));
    last_key_ = at;
  }
  if (last_key_.count() < 0) last_key_ = at;
  const gsize size = picture.total() * picture.elemSize();
  // The buffer keeps the frame alive and reads its pixels where they are.
  GstBuffer* buffer = gst_buffer_new_wrapped_full(
      GST_MEMORY_FLAG_READONLY, const_cast<uchar*>(picture.data), size, 0, size,
      new std::shared_ptr<const CameraFrame>(std::move(frame)), release_frame);
  GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(at.count());
  GST_BUFFER_DTS(buffer) = GST_BUFFER_PTS(buffer);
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
