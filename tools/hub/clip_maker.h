// Motion events' clips: each camera's frames encoded as H.264 by one encoder of its own
// (GStreamer's x264enc, whatever the number of events or clients), the last `pre_roll` seconds of
// it kept in memory as encoded samples, and at each event's end an MP4 from the key frame at or
// before `pre_roll` ahead of the start to the end, muxed on a thread of its own and handed to
// `deliver`. Nothing here waits on the workers that publish frames: pushing a frame to an
// encoder only queues it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "hub/frame_sink.h"
#include "hub/motion_watch.h"

namespace hub {

class ClipMaker : public FrameSink, public MotionEvents {
 public:
  // A key frame at least this often, so that a clip starts at most this much before its
  // pre-roll.
  static constexpr std::chrono::milliseconds kKeyFrameEvery{500};

  // `deliver(camera, start, mp4)` is called on the maker's thread with each event's clip.
  // Throws std::runtime_error when GStreamer or one of its elements is missing.
  ClipMaker(std::chrono::milliseconds pre_roll,
            std::function<void(const std::string& camera,
                               std::chrono::system_clock::time_point start, const std::string& mp4)>
                deliver);
  ~ClipMaker() override;
  ClipMaker(const ClipMaker&) = delete;
  ClipMaker& operator=(const ClipMaker&) = delete;

  void publish(std::shared_ptr<const CameraFrame> frame) override;
  void forget(const std::string& camera_id) override;

  void started(const MotionEvent& event) override;
  void going_on(const MotionEvent&) override {}
  void ended(const MotionEvent& event) override;

  // The bytes of encoded video each camera keeps now.
  std::map<std::string, std::size_t> held_bytes() const;

  class Encoder;
  struct Job;

 private:
  void mux_loop();
  void start_encoder(const std::shared_ptr<const CameraFrame>& first);

  const std::chrono::milliseconds pre_roll_;
  const std::function<void(const std::string&, std::chrono::system_clock::time_point,
                           const std::string&)>
      deliver_;
  mutable std::mutex mutex_;  // guards encoders_, jobs_, stop_
  std::map<std::string, std::shared_ptr<Encoder>> encoders_;
  // Cameras whose encoder the maker's thread is to make, with their first frame.
  std::map<std::string, std::shared_ptr<const CameraFrame>> starting_;
  std::deque<std::unique_ptr<Job>> jobs_;
  bool stop_ = false;
  std::condition_variable wake_;
  std::thread muxer_;
};

}  // namespace hub
