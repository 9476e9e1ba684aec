// The hub's parts that take every camera's H.264 (tools/hub/video): a build without the encoders
// (Windows) has neither this unit nor these parts, and hub.cc asks for them only in a build that
// carries them.
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/ipv4_text.h"
#include "hub/base/log.h"
#include "hub/events/clip_maker.h"
#include "hub/main/hub.h"
#include "hub/push/stream_push.h"
#include "hub/record/recorder.h"
#include "hub/video/camera_encoders.h"
#include "hub/webrtc/whep_sessions.h"

namespace hub {

void Hub::open_recordings() {
  check_record_folder(options_.record);
  recordings_ = make_part<SegmentIndex>(options_.record);
  recordings_->scan();
}

void Hub::start_encoders() {
  // Every camera's frames encoded once as H.264, for RTSP, the events' clips (the pre-roll kept
  // in memory) and the recorder alike, while one of them wants the camera.
  encoders_ = make_part<CameraEncoders>();
}

MotionEvents& Hub::start_clips() {
  clips_ = make_part<ClipMaker>(
      *encoders_, [this](const std::string& camera) { return cameras_.of(camera).pre_roll; },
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
  // Set before the intake feeds the encoders.
  recorder_->record_only([this](const std::string& camera) { return cameras_.of(camera).record; });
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

void Hub::start_pushes() {
  for (const std::string& text : options_.push) {
    PushTarget target = parse_push(text);
    // The samples carry a named camera's name.
    if (const auto address = tool::parse_ipv4(target.camera))
      if (const auto named = options_.names.find(*address); named != options_.names.end())
        target.camera = named->second;
    std::printf("frame-hub: pushing camera %s to %s\n", target.camera.c_str(), target.url.c_str());
    pushes_.push_back(make_part<StreamPush>(std::move(target), *encoders_));
  }
}

std::uint64_t Hub::frames_not_recorded() const {
  // A frame the intake skipped on its way to the encoders is a frame not recorded too.
  return recorder_->dropped() + intake_->skipped();
}

// Completes the segments being written.
void Hub::stop_recorder() { recorder_->stop(); }

}  // namespace hub
