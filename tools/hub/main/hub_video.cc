// The hub's parts that take every camera's H.264 (tools/hub/video): a build without the encoders
// (Windows) has neither this unit nor these parts, and hub.cc asks for them only in a build that
// carries them.
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "hub/base/log.h"
#include "hub/events/clip_maker.h"
#include "hub/main/hub.h"
#include "hub/record/recorder.h"
#include "hub/video/camera_encoders.h"
#include "hub/webrtc/whep_sessions.h"

namespace hub {

void Hub::open_recordings() {
  check_record_folder(options_.record);
  recordings_ = make_part<SegmentIndex>(options_.record);
  recordings_->scan();
}

MotionEvents& Hub::start_encoders_and_clips() {
  // Every camera's frames encoded once as H.264, for the events' clips (the pre-roll kept in
  // memory) and the recorder alike.
  encoders_ = make_part<CameraEncoders>();
  clips_ = make_part<ClipMaker>(
      *encoders_, options_.pre_roll,
      [this](const std::string& camera, std::chrono::system_clock::time_point start,
             const std::string& mp4) {
        events_->attach_clip(camera, start, mp4);
        if (hooks_) hooks_->clip_kept(camera, start);
      });
  metrics_->pre_roll_from([this] { return clips_->held_bytes(); });
  return *clips_;
}

void Hub::start_recorder() {
  recorder_ =
      make_part<Recorder>(*recordings_, *encoders_, std::chrono::seconds(options_.segment_seconds),
                          [this](WallClock::time_point before) {
                            if (StorageKeeper* const maker = room_maker_.load())
                              maker->make_room(before);
                          });
}

void Hub::start_webrtc(const std::string& ice_password) {
  std::vector<IceServer> servers = options_.ice_servers;
  for (IceServer& server : servers)
    if (server.kind == IceServer::Kind::kTurn) server.password = ice_password;
  try {
    whep_ = make_part<WhepSessions>(*encoders_, *slots_, std::move(servers));
  } catch (const std::runtime_error& e) {
    log_error("webrtc", "%s; the hub serves no WebRTC (WHEP)", e.what());
  }
}

WhepService* Hub::whep() const { return whep_.get(); }

void Hub::stop_webrtc() {
  if (whep_) whep_->stop();
}

void Hub::feed_encoders() { intake_->add_sink(*encoders_); }

std::uint64_t Hub::frames_not_recorded() const {
  // A frame the intake skipped on its way to the encoders is a frame not recorded too.
  return recorder_->dropped() + intake_->skipped();
}

// Completes the segments being written.
void Hub::stop_recorder() { recorder_->stop(); }

}  // namespace hub
