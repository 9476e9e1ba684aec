#include "hub/rtsp/camera_stream.h"

#include <gst/app/gstappsrc.h>

#include <algorithm>
#include <utility>

namespace hub {
namespace {

void release_sample(gpointer sample) {
  delete static_cast<std::shared_ptr<const H264Sample>*>(sample);
}

void release_stream(gpointer stream) { delete static_cast<std::shared_ptr<CameraStream>*>(stream); }

bool plays(GstElement* element) {
  GST_OBJECT_LOCK(element);
  const bool playing = GST_STATE(element) == GST_STATE_PLAYING;
  GST_OBJECT_UNLOCK(element);
  return playing;
}

}  // namespace

CameraStream::CameraStream(std::string camera, CameraEncoders& encoders)
    : camera_(std::move(camera)), encoders_(&encoders) {}

CameraStream::~CameraStream() {
  detach_all();
  retire();
}

void CameraStream::retire() {
  std::lock_guard<std::mutex> demand(demand_mutex_);
  // Also after the camera left and came back: none of its samples reaches a stream that went.
  if (encoders_ != nullptr) encoders_->remove_sink(*this);
  encoders_ = nullptr;
}

void CameraStream::attach(GstElement* source) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sources_.push_back({source, false, false, false, nullptr});
  }
  // The callbacks hold the stream, so that a media outliving the hub's table of cameras still
  // finds it.
  GstAppSrcCallbacks callbacks{};
  callbacks.need_data = [](GstAppSrc* appsrc, guint length, gpointer data) {
    on_need_data(GST_ELEMENT(appsrc), length, data);
  };
  gst_app_src_set_callbacks(GST_APP_SRC(source), &callbacks,
                            new std::shared_ptr<CameraStream>(shared_from_this()), release_stream);
  std::lock_guard<std::mutex> demand(demand_mutex_);
  if (encoders_ != nullptr) encoders_->want(*this, camera_);
}

void CameraStream::on_need_data(GstElement* source, guint, gpointer self) {
  (*static_cast<std::shared_ptr<CameraStream>*>(self))->need_data(source);
}

void CameraStream::need_data(GstElement* source) {
  // A silent camera's picture is the end of the samples since its last key frame, and so is a
  // live one's when they are few (a media that its want started); else its next frame, made a
  // key frame, follows its last key frame (no burst of a second of frames at one time, and never
  // a wait for a camera that fell silent a moment ago).
  std::lock_guard<std::mutex> demand(demand_mutex_);
  if (encoders_ == nullptr) return;
  const bool silent = encoders_->silent(camera_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = std::find_if(sources_.begin(), sources_.end(),
                                    [source](const Source& s) { return s.element == source; });
    if (found == sources_.end() || found->fed) return;
    found->asked = true;
    // The samples since the camera's last key frame, which came as the media was made; at
    // once, whatever the queue's bound: it is empty.
    if (!found->caps && !gop_.empty()) {
      if (silent || gop_.size() < kMostQueued) {
        for (const auto& sample : gop_) push(*found, sample, false);
        return;
      }
      push(*found, gop_.front(), false);
    }
  }
  // A key frame, pushed by take() on this thread or at the camera's next frame.
  encoders_->key_frame_for(*this, camera_);
}

void CameraStream::start_player(GstElement* source) {
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = std::find_if(sources_.begin(), sources_.end(),
                                    [source](const Source& s) { return s.element == source; });
    if (found == sources_.end()) return;
    first = !std::exchange(found->played, true);
  }
  // The media's first player starts at the key frame the media started at, which players take
  // for the first picture of a live stream, not for that of a silent one. (The encoders are
  // asked without the lock, which they take while they hand a sample over.)
  std::lock_guard<std::mutex> demand(demand_mutex_);
  if (encoders_ == nullptr || (first && !encoders_->silent(camera_))) return;
  encoders_->key_frame_for(*this, camera_);
}

void CameraStream::detach(GstElement* source) {
  std::size_t left = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = std::find_if(sources_.begin(), sources_.end(),
                                    [source](const Source& s) { return s.element == source; });
    if (found == sources_.end()) return;
    gst_object_unref(found->element);
    sources_.erase(found);
    left = sources_.size();
  }
  wanted_by(left);
}

void CameraStream::detach_all() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Source& source : sources_) gst_object_unref(source.element);
    sources_.clear();
  }
  wanted_by(0);
}

void CameraStream::wanted_by(std::size_t sources) {
  std::lock_guard<std::mutex> demand(demand_mutex_);
  if (sources > 0) return;
  // A media attached meanwhile wants it again.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!sources_.empty()) return;
  }
  if (encoders_ != nullptr) encoders_->stop_wanting(*this, camera_);
}

std::size_t CameraStream::sources() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sources_.size();
}

void CameraStream::take(std::shared_ptr<const H264Sample> sample) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (sample->key)
    gop_.assign(1, sample);
  else if (!gop_.empty() && gop_.size() < kGopKept)
    gop_.push_back(sample);
  else
    gop_.clear();
  for (Source& source : sources_) {
    // A source decodes from a key frame on.
    if (source.fed ? plays(source.element) : source.asked && sample->key)
      push(source, sample, true);
  }
}

void CameraStream::push(Source& source, const std::shared_ptr<const H264Sample>& sample,
                        bool bounded) {
  GstAppSrc* appsrc = GST_APP_SRC(source.element);
  if (bounded && gst_app_src_get_current_level_buffers(appsrc) >= kMostQueued) {
    // Behind: what follows could not be decoded without what is dropped, until a key frame.
    source.fed = false;
    return;
  }
  if (sample->key) source.fed = true;
  if (!source.fed) return;
  if (source.caps != sample->caps) {
    gst_app_src_set_caps(appsrc, sample->caps.get());
    source.caps = sample->caps;
  }
  // The buffer keeps the sample alive and reads its bytes where they are.
  GstBuffer* buffer = gst_buffer_new_wrapped_full(
      GST_MEMORY_FLAG_READONLY, const_cast<char*>(sample->bytes.data()), sample->bytes.size(), 0,
      sample->bytes.size(), new std::shared_ptr<const H264Sample>(sample), release_sample);
  if (!sample->key) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  // Never waits (the queue is bounded above). It refuses a sample only while the media stops
  // (flushing, end of stream): that sample has nobody to go to, nor have those after it.
  if (gst_app_src_push_buffer(appsrc, buffer) != GST_FLOW_OK) source.fed = false;
}

void CameraStream::forget(const std::string&) {
  // The camera left: its medias play on until their players leave, without samples.
  std::lock_guard<std::mutex> lock(mutex_);
  gop_.clear();
}

}  // namespace hub
