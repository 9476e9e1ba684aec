// What a camera's one H.264 encoder (camera_encoder.h) hands to those who keep or send its video:
// the events' pre-roll (clip_maker.h), the recorder (recorder.h) and RTSP. They share each sample.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <memory>
#include <string>

namespace hub {

// One encoded frame, immutable once handed on.
struct H264Sample {
  std::string camera_id;
  // The frame's CameraFrame::completed: when its last datagram arrived, on the monotonic clock.
  std::chrono::steady_clock::time_point completed{};
  bool key = false;   // an IDR frame: the stream can be decoded from here on
  std::string bytes;  // one access unit, AVC (NAL units after their 4-byte lengths)
  // The stream's caps (video/x-h264, stream-format=avc, alignment=au, with its parameter sets in
  // codec_data): the same for every sample of one encoder.
  std::shared_ptr<GstCaps> caps;
};

class H264Sink {
 public:
  virtual ~H264Sink() = default;
  // Called on the thread that encoded the frame (a worker, or one that asked the encoders for a
  // camera, see camera_encoders.h), each camera's samples one at a time and in order. Must not
  // block, nor call the encoders: a sink stores the sample or queues it for a thread of its own.
  virtual void take(std::shared_ptr<const H264Sample> sample) = 0;
  // The camera has left the hub; its encoder is stopped and none of its samples follows. Samples
  // for that id later are a new camera's, beginning with a key frame.
  virtual void forget(const std::string& camera_id) = 0;
};

}  // namespace hub
