#include "hub/rtsp/camera_stream.h"

#include <gst/app/gstappsrc.h>
#include <gst/video/video-event.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <utility>

namespace hub {
namespace {

// The encoder gets a key frame at least this often, so that a client that joins a running stream
// shows a picture within it.
constexpr std::chrono::seconds KEY_FRAME_INTERVAL{1};

void release_frame(gpointer frame) {
  delete static_cast<std::shared_ptr<const CameraFrame>*>(frame);
}

void release_stream(gpointer stream) { delete static_cast<std::shared_ptr<CameraStream>*>(stream); }

bool plays(GstElement* element) {
  GST_OBJECT_LOCK(element);
  const bool playing = GST_STATE(element) == GST_STATE_PLAYING;
  GST_OBJECT_UNLOCK(element);
  return playing;
}

}  // namespace

CameraStream::CameraStream(std::string camera) : camera_(std::move(camera)) {}

CameraStream::~CameraStream() { detach_all(); }

void CameraStream::attach(GstElement* source) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    encoders_.push_back({source, false, {}});
  }
  // The callbacks hold the stream, so that a media outliving the hub's table of cameras still
  // finds it.
  GstAppSrcCallbacks callbacks{};
  callbacks.need_data = [](GstAppSrc* appsrc, guint length, gpointer data) {
    on_need_data(GST_ELEMENT(appsrc), length, data);
  };
  gst_app_src_set_callbacks(GST_APP_SRC(source), &callbacks,
                            new std::shared_ptr<CameraStream>(shared_from_this()), release_stream);
}

void CameraStream::on_need_data(GstElement* source, guint, gpointer self) {
  (*static_cast<std::shared_ptr<CameraStream>*>(self))->need_data(source);
}

void CameraStream::need_data(GstElement* source) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Encoder& encoder : encoders_)
    if (encoder.source == source && !encoder.fed && latest_)
      push_to(encoder, latest_, false, Asker::source_thread);
}

void CameraStream::start_player(GstElement* source) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Encoder& encoder : encoders_)
    if (encoder.source == source && encoder.fed && latest_)
      push_to(encoder, latest_, true, Asker::camera);
}

void CameraStream::detach(GstElement* source) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = std::find_if(encoders_.begin(), encoders_.end(),
                                  [source](const Encoder& e) { return e.source == source; });
  if (found == encoders_.end()) return;
  gst_object_unref(found->source);
  encoders_.erase(found);
}

void CameraStream::detach_all() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Encoder& encoder : encoders_) gst_object_unref(encoder.source);
  encoders_.clear();
}

std::size_t CameraStream::encoders() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return encoders_.size();
}

void CameraStream::push(const std::shared_ptr<const CameraFrame>& frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  latest_ = frame;
  for (Encoder& encoder : encoders_) push_to(encoder, frame, false, Asker::camera);
}

void CameraStream::push_to(Encoder& encoder, const std::shared_ptr<const CameraFrame>& frame,
                           bool key_frame, Asker asker) {
  // Not playing: the frame would be stamped against a base time not set yet or about to
  // change. The source asks for the newest frame once it plays and its queue is empty.
  if (asker == Asker::camera && !plays(encoder.source)) return;
  // key-int-max counts frames, and a camera's rate is not known: a key frame is asked for by
  // the frames' own times too. The first frame is one anyway.
  const bool key =
      encoder.fed && (key_frame || frame->completed - encoder.last_key >= KEY_FRAME_INTERVAL);
  if (key)
    gst_element_send_event(encoder.source, gst_video_event_new_downstream_force_key_unit(
                                               GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE,
                                               GST_CLOCK_TIME_NONE, TRUE, 0));

  const cv::Mat& picture = frame->picture;
  const gsize size = picture.total() * picture.elemSize();
  // The buffer keeps the frame alive and reads its pixels where they are.
  GstBuffer* buffer = gst_buffer_new_wrapped_full(
      GST_MEMORY_FLAG_READONLY, const_cast<uchar*>(picture.data), size, 0, size,
      new std::shared_ptr<const CameraFrame>(frame), release_frame);
  // The queue drops its oldest frame when full (leaky-type=downstream), so this never waits.
  // It refuses a frame only while the media stops (flushing, end of stream): that frame has
  // nobody to go to.
  if (gst_app_src_push_buffer(GST_APP_SRC(encoder.source), buffer) != GST_FLOW_OK) return;
  if (!encoder.fed || key) encoder.last_key = frame->completed;
  encoder.fed = true;
}

}  // namespace hub
