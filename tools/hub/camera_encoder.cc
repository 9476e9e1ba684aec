#include "hub/camera_encoder.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/video/video-event.h>

#include <stdexcept>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "hub/launched_pipeline.h"

namespace hub {
namespace {

using Steady = std::chrono::steady_clock;

// Frames that may wait for x264 before more are dropped: its start (the first frame opens the
// encoder) and a moment of a busy machine.
constexpr guint64 kQueuedFrames = 8;
// The frames' times in the pipeline start here: GStreamer's video encoders shift any time before
// it (to keep decoding times positive), and a sample's time must be its frame's.
constexpr GstClockTime kTimeBase = GstClockTime{1000} * 3600 * GST_SECOND;

GstClockTime nanoseconds(Steady::duration d) {
  return static_cast<GstClockTime>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

}  // namespace

void CameraEncoder::check_elements() {
  require_elements({{"appsrc", "gstreamer1.0-plugins-base"},
                    {"x264enc", "gstreamer1.0-plugins-ugly"},
                    {"appsink", "gstreamer1.0-plugins-base"}},
                   "the cameras' H.264 encoder");
}

CameraEncoder::CameraEncoder(std::string camera_id, int width, int height, Deliver deliver)
    : camera_id_(std::move(camera_id)),
      width_(width),
      height_(height),
      deliver_(std::move(deliver)) {
  if (width % 2 != 0 || height % 2 != 0)
    throw std::runtime_error("pictures of an odd size have no I420 form");
  // The frames carry their own times (a camera's rate is not known, and a pause stays a pause);
  // the rate in the caps is nominal, for the encoder's rate control. x264 places key frames only
  // where they are asked for (its own interval is a backstop far past kKeyFrameEvery), on one
  // thread: at these sizes more threads only cost their hand-overs.
  pipeline_ = std::make_unique<LaunchedPipeline>(
      "appsrc name=source is-live=true format=time do-timestamp=false"
      " caps=video/x-raw,format=I420,width=" +
      std::to_string(width) + ",height=" + std::to_string(height) +
      ",framerate=30/1"
      " ! x264enc tune=zerolatency speed-preset=ultrafast bframes=0 key-int-max=300 threads=1"
      " pass=qual quantizer=23"
      " ! video/x-h264,profile=constrained-baseline,stream-format=avc,alignment=au"
      " ! appsink name=sink sync=false");
  GstElement* sink = pipeline_->element("sink");
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = [](GstAppSink* from, gpointer self) {
    static_cast<CameraEncoder*>(self)->take(gst_app_sink_pull_sample(from));
    return GST_FLOW_OK;
  };
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
  gst_object_unref(sink);
  if (!pipeline_->play()) {
    failed();
    throw std::runtime_error(error_.empty() ? "the H.264 encoder does not start" : error_);
  }
}

CameraEncoder::~CameraEncoder() = default;

CameraEncoder::Pushed CameraEncoder::push(const std::shared_ptr<const CameraFrame>& frame) {
  const cv::Mat& picture = frame->picture;
  if (picture.cols != width_ || picture.rows != height_ || picture.type() != CV_8UC3)
    return Pushed::kDropped;
  if (failed()) return Pushed::kFailed;
  GstAppSrc* source = GST_APP_SRC(pipeline_->source());
  if (gst_app_src_get_current_level_buffers(source) >= kQueuedFrames) return Pushed::kDropped;
  bool key = false;
  GstClockTime pts = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (origin_ && frame->completed <= last_) return Pushed::kDropped;
    if (!origin_) {
      origin_ = frame->completed;
      last_key_ = frame->completed;  // the first frame is a key frame of itself
    } else if (frame->completed - last_key_ >= kKeyFrameEvery ||
               (key_at_ && frame->completed >= *key_at_)) {
      key = true;
      last_key_ = frame->completed;
    }
    if (key_at_ && frame->completed >= *key_at_) key_at_.reset();
    last_ = frame->completed;
    pts = kTimeBase + nanoseconds(frame->completed - *origin_);
  }
  // The conversion writes straight into the buffer x264 reads: I420's three planes one after
  // the other, as GStreamer lays them out for sizes that are multiples of 8.
  const gsize size = static_cast<gsize>(width_) * static_cast<gsize>(height_) * 3 / 2;
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
    gst_buffer_unref(buffer);
    return Pushed::kDropped;
  }
  cv::Mat i420(height_ * 3 / 2, width_, CV_8UC1, map.data);
  cv::cvtColor(picture, i420, cv::COLOR_BGR2YUV_I420);
  const bool in_place = i420.data == map.data;
  gst_buffer_unmap(buffer, &map);
  if (!in_place) {
    gst_buffer_unref(buffer);
    throw std::logic_error("OpenCV did not convert into the encoder's buffer");
  }
  GST_BUFFER_PTS(buffer) = pts;
  GST_BUFFER_DTS(buffer) = pts;
  if (key)
    gst_element_send_event(pipeline_->source(), gst_video_event_new_downstream_force_key_unit(
                                                    GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE,
                                                    GST_CLOCK_TIME_NONE, TRUE, 0));
  return gst_app_src_push_buffer(source, buffer) == GST_FLOW_OK ? Pushed::kQueued
                                                                : Pushed::kDropped;
}

void CameraEncoder::stop() { pipeline_->stop(); }

void CameraEncoder::key_frame_at(Steady::time_point at) {
  std::lock_guard<std::mutex> lock(mutex_);
  key_at_ = at;
}

std::string CameraEncoder::error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

bool CameraEncoder::failed() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!error_.empty()) return true;
  if (const auto end = pipeline_->end()) error_ = end->failed ? end->error : "the stream ended";
  return !error_.empty();
}

void CameraEncoder::take(GstSample* sample) {
  if (sample == nullptr) return;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstMapInfo map;
  if (buffer == nullptr || !gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    gst_sample_unref(sample);
    return;
  }
  auto out = std::make_shared<H264Sample>();
  out->camera_id = camera_id_;
  out->key = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  out->bytes.assign(reinterpret_cast<const char*>(map.data), map.size);
  const GstClockTime pts = GST_BUFFER_PTS(buffer);
  gst_buffer_unmap(buffer, &map);
  GstCaps* caps = gst_sample_get_caps(sample);
  if (caps != nullptr && (!caps_ || !gst_caps_is_equal(caps, caps_.get())))
    caps_ = std::shared_ptr<GstCaps>(gst_caps_ref(caps), gst_caps_unref);
  gst_sample_unref(sample);
  out->caps = caps_;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    out->completed =
        *origin_ + std::chrono::duration_cast<Steady::duration>(
                       std::chrono::nanoseconds(pts >= kTimeBase ? pts - kTimeBase : 0));
  }
  if (out->caps) deliver_(std::move(out));
}

}  // namespace hub
