#include "hub/video/camera_encoder.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>

extern "C" {
#include <x264.h>
}

namespace hub {
namespace {

using Steady = std::chrono::steady_clock;

// The rate x264's rate control assumes, whatever the camera's.
constexpr int kNominalFps = 30;
// The ceiling of the constant quality, as GStreamer's x264enc sets it by default: 2048 kbit/s,
// over 600 ms.
constexpr int kMaxKbits = 2048;
constexpr int kVbvMilliseconds = 600;
// Times asked for a key frame and not yet reached, kept at once: a recording segment's end and a
// few new viewers between two frames.
constexpr std::size_t kKeyTimesKept = 8;

// The AVC decoder configuration (ISO 14496-15) of a stream with this SPS and PPS (NAL units
// without their length), which MP4 muxers take as the caps' codec_data.
std::vector<std::uint8_t> avc_configuration(const std::uint8_t* sps, int sps_size,
                                            const std::uint8_t* pps, int pps_size) {
  std::vector<std::uint8_t> record = {1,   sps[1], sps[2], sps[3], 0xff /* 4-byte lengths */,
                                      0xe1 /* one SPS */};
  const auto append = [&record](const std::uint8_t* nal, int size) {
    record.push_back(static_cast<std::uint8_t>(size >> 8));
    record.push_back(static_cast<std::uint8_t>(size & 0xff));
    record.insert(record.end(), nal, nal + size);
  };
  append(sps, sps_size);
  record.push_back(1);  // one PPS
  append(pps, pps_size);
  return record;
}

}  // namespace

struct CameraEncoder::X264 {
  x264_t* encoder = nullptr;
  ~X264() {
    if (encoder != nullptr) x264_encoder_close(encoder);
  }
};

void CameraEncoder::start_gstreamer() {
  GError* error = nullptr;
  if (gst_init_check(nullptr, nullptr, &error)) return;
  const std::string message = error != nullptr ? error->message : "no reason given";
  if (error != nullptr) g_error_free(error);
  throw std::runtime_error("gst_init_check: " + message);
}

CameraEncoder::CameraEncoder(std::string camera_id, int width, int height)
    : camera_id_(std::move(camera_id)),
      width_(width),
      height_(height),
      x264_(std::make_unique<X264>()),
      i420_(height * 3 / 2, width, CV_8UC1) {
  if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0)
    throw std::runtime_error("pictures of an odd or no size have no I420 form");
  start_gstreamer();
  x264_param_t param;
  if (x264_param_default_preset(&param, "ultrafast", "zerolatency") < 0)
    throw std::runtime_error("x264_param_default_preset: no ultrafast, zerolatency");
  // One thread: at these sizes more only cost their hand-overs. x264 places key frames only where
  // they are asked for (its own interval is a backstop far past kKeyFrameEvery).
  param.i_threads = 1;
  param.i_width = width;
  param.i_height = height;
  param.i_csp = X264_CSP_I420;
  param.i_fps_num = kNominalFps;
  param.i_fps_den = 1;
  param.b_vfr_input = 0;
  param.i_keyint_max = 10 * kNominalFps;
  param.i_bframe = 0;
  param.rc.i_rc_method = X264_RC_CRF;
  param.rc.f_rf_constant = 23;
  param.rc.i_vbv_max_bitrate = kMaxKbits;
  param.rc.i_vbv_buffer_size = kMaxKbits * kVbvMilliseconds / 1000;
  // AVC as MP4 stores it: NAL units after their lengths, the parameter sets in the caps.
  param.b_annexb = 0;
  param.b_repeat_headers = 0;
  param.i_log_level = X264_LOG_NONE;
  if (x264_param_apply_profile(&param, "baseline") < 0)
    throw std::runtime_error("x264_param_apply_profile: no baseline profile");
  x264_->encoder = x264_encoder_open(&param);
  if (x264_->encoder == nullptr) throw std::runtime_error("x264_encoder_open failed");

  x264_nal_t* nals = nullptr;
  int count = 0;
  if (x264_encoder_headers(x264_->encoder, &nals, &count) < 0)
    throw std::runtime_error("x264_encoder_headers failed");
  const x264_nal_t* sps = nullptr;
  const x264_nal_t* pps = nullptr;
  for (int i = 0; i < count; ++i) {
    if (nals[i].i_type == NAL_SPS) sps = &nals[i];
    if (nals[i].i_type == NAL_PPS) pps = &nals[i];
  }
  if (sps == nullptr || pps == nullptr || sps->i_payload < 8 || pps->i_payload < 5)
    throw std::runtime_error("x264_encoder_headers gave no SPS and PPS");
  const std::vector<std::uint8_t> record = avc_configuration(
      sps->p_payload + 4, sps->i_payload - 4, pps->p_payload + 4, pps->i_payload - 4);
  GstBuffer* codec_data = gst_buffer_new_memdup(record.data(), record.size());
  caps_ = std::shared_ptr<GstCaps>(
      gst_caps_new_simple(
          "video/x-h264", "stream-format", G_TYPE_STRING, "avc", "alignment", G_TYPE_STRING, "au",
          "profile", G_TYPE_STRING, "constrained-baseline", "width", G_TYPE_INT, width, "height",
          G_TYPE_INT, height, "framerate", GST_TYPE_FRACTION, kNominalFps, 1, "pixel-aspect-ratio",
          GST_TYPE_FRACTION, 1, 1, "codec_data", GST_TYPE_BUFFER, codec_data, nullptr),
      gst_caps_unref);
  gst_buffer_unref(codec_data);
}

CameraEncoder::~CameraEncoder() = default;

void CameraEncoder::key_frame_at(Steady::time_point at) {
  if (key_at_.size() < kKeyTimesKept) {
    key_at_.push_back(at);
    return;
  }
  Steady::time_point& latest = *std::max_element(key_at_.begin(), key_at_.end());
  latest = std::min(latest, at);
}

std::shared_ptr<const H264Sample> CameraEncoder::encode(const CameraFrame& frame,
                                                        Steady::time_point completed) {
  // A frame refused is never converted.
  if (frame.picture_size() != cv::Size(width_, height_)) return nullptr;
  if (origin_ && completed <= last_) return nullptr;
  const cv::Mat& picture = frame.picture();
  if (picture.type() != CV_8UC3) return nullptr;
  const auto reached = [completed](Steady::time_point at) { return completed >= at; };
  bool key = std::any_of(key_at_.begin(), key_at_.end(), reached);
  key_at_.erase(std::remove_if(key_at_.begin(), key_at_.end(), reached), key_at_.end());
  if (!origin_) {
    origin_ = completed;
    key = true;
  } else if (completed - last_key_ >= kKeyFrameEvery) {
    key = true;
  }
  if (key) last_key_ = completed;
  last_ = completed;

  // I420's three planes one after the other.
  cv::cvtColor(picture, i420_, cv::COLOR_BGR2YUV_I420);
  x264_picture_t in;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_I420;
  in.img.i_plane = 3;
  const int luma = width_ * height_;
  in.img.plane[0] = i420_.data;
  in.img.plane[1] = i420_.data + luma;
  in.img.plane[2] = i420_.data + luma + luma / 4;
  in.img.i_stride[0] = width_;
  in.img.i_stride[1] = in.img.i_stride[2] = width_ / 2;
  // With a nominal rate, x264 counts frames (the frames' own times decide where they show).
  in.i_pts = frames_++;
  in.i_type = key ? X264_TYPE_IDR : X264_TYPE_AUTO;
  x264_picture_t out;
  x264_nal_t* nals = nullptr;
  int count = 0;
  const int size = x264_encoder_encode(x264_->encoder, &nals, &count, &in, &out);
  if (size < 0) throw std::runtime_error("x264_encoder_encode failed");
  // Without delay, every frame comes out as it goes in.
  if (size == 0 || count == 0) throw std::runtime_error("x264_encoder_encode held a frame back");
  auto sample = std::make_shared<H264Sample>();
  sample->camera_id = camera_id_;
  sample->completed = completed;
  sample->key = out.b_keyframe != 0;
  // The NAL units of a frame lie one after the other.
  sample->bytes.assign(reinterpret_cast<const char*>(nals[0].p_payload),
                       static_cast<std::size_t>(size));
  sample->caps = caps_;
  return sample;
}

}  // namespace hub
