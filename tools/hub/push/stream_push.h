// One camera's H.264 pushed to a media server (--push ID=URL): RTMP or RTMPS (rtmp2sink, the
// stream in FLV) or SRT in caller mode (srtsink, the stream in MPEG-TS), from the camera's one
// encoder (CameraEncoders), never a second one. The server may come and go: a push that fails is
// said once per outage, with GStreamer's reason, tried again after 1 s, then 2, 4... up to 60 s,
// and said again when it has gone 3 s without failing. Nothing of the hub waits on the server:
// samples are handed to the pipeline's queue, which keeps the newest when the server is slow.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "hub/base/stoppable_thread.h"
#include "hub/push/push_target.h"
#include "hub/video/camera_encoders.h"
#include "hub/video/h264_sample.h"

namespace hub {

class StreamPush : public H264Sink {
 public:
  // Starts pushing as soon as the camera's samples come. Throws std::runtime_error when
  // GStreamer lacks an element the push needs.
  StreamPush(PushTarget target, CameraEncoders& encoders);
  ~StreamPush() override;
  StreamPush(const StreamPush&) = delete;
  StreamPush& operator=(const StreamPush&) = delete;

  void take(std::shared_ptr<const H264Sample> sample) override;
  void forget(const std::string& camera_id) override;

 private:
  // The push's thread: makes the pipeline, waits on its bus for a failure or the stop, and after
  // a failure for the next try.
  void run();
  struct Pipeline {
    GstElement* pipeline = nullptr;
    GstElement* source = nullptr;  // its appsrc
  };
  // The pipeline made and playing, or the reason it could not be (with what was made, for
  // end_pipeline). Without the lock: a server's connection may take a moment.
  std::string start_pipeline(Pipeline& made) const;
  static void end_pipeline(Pipeline& pipeline);

  const PushTarget target_;
  CameraEncoders& encoders_;
  std::mutex mutex_;      // guards what follows
  Pipeline running_;      // the pipeline that takes the samples, if any
  bool started_ = false;  // the running pipeline has had its first sample, at first_
  bool need_key_ = true;  // samples go from a key frame on: a new pipeline's, a new camera's
  std::chrono::steady_clock::time_point first_{};  // time 0 of the running pipeline's stream
  StoppableThread thread_{mutex_};
};

}  // namespace hub
