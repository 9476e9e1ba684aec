// Motion events' clips: the last `pre_roll` seconds of each camera's H.264 samples (from its one
// encoder, camera_encoders.h, which the recorder and RTSP share) kept in memory, and at each
// event's end an MP4 from the key frame at or before `pre_roll` ahead of the start to the end,
// muxed on a thread of its own without encoding again and handed to `deliver`. Without a
// pre-roll the maker wants a camera's samples only from its event's start until its clip has
// them, and holds nothing between events. Nothing here waits on the encoders that hand samples
// over: taking one only stores it.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "hub/base/stoppable_thread.h"
#include "hub/motion/motion_event.h"
#include "hub/video/camera_encoders.h"
#include "hub/video/h264_sample.h"

namespace hub {

class ClipMaker : public H264Sink, public MotionEvents {
 public:
  // `deliver(camera, start, mp4)` is called on the maker's thread with each event's clip; the
  // maker keeps the samples of `encoders`, which must outlive it. Throws std::runtime_error
  // when GStreamer or one of its elements is missing.
  ClipMaker(CameraEncoders& encoders, std::chrono::milliseconds pre_roll,
            std::function<void(const std::string& camera,
                               std::chrono::system_clock::time_point start, const std::string& mp4)>
                deliver);
  ~ClipMaker() override;
  ClipMaker(const ClipMaker&) = delete;
  ClipMaker& operator=(const ClipMaker&) = delete;

  void take(std::shared_ptr<const H264Sample> sample) override;
  void forget(const std::string& camera_id) override;

  void started(const MotionEvent& event) override;
  void going_on(const MotionEvent&) override {}
  void ended(const MotionEvent& event) override;

  // The bytes of encoded video each camera keeps now.
  std::map<std::string, std::size_t> held_bytes() const;

  class PreRoll;
  struct Job;

 private:
  void mux_loop();
  // Without a pre-roll: an event of the camera needs no more of its samples.
  void kept(const std::string& camera);

  CameraEncoders& encoders_;
  const std::chrono::milliseconds pre_roll_;
  const std::function<void(const std::string&, std::chrono::system_clock::time_point,
                           const std::string&)>
      deliver_;
  // As the hub stops, the clips still to be made get this long in all; those left are said and
  // dropped, so that stopping takes seconds however many events end at once.
  static constexpr std::chrono::seconds kFinishWithin{5};

  // Held while the encoders are told what is wanted (never with mutex_, which taking a sample
  // needs); guards events_kept_, the events of each camera whose clips want its samples.
  std::mutex demand_mutex_;
  std::map<std::string, int> events_kept_;

  mutable std::mutex mutex_;  // guards pre_rolls_, jobs_, give_up_ and the muxer's stop
  std::map<std::string, std::shared_ptr<PreRoll>> pre_rolls_;
  std::deque<std::unique_ptr<Job>> jobs_;
  std::chrono::steady_clock::time_point give_up_ = std::chrono::steady_clock::time_point::max();
  StoppableThread muxer_{mutex_};
};

}  // namespace hub
