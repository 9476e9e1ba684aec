// The hub's WebRTC sessions, through WHEP: each a pipeline of its own (appsrc ! rtph264pay !
// webrtcbin) fed the samples of its camera's one encoder (camera_encoders.h), never a second
// encoding. ICE takes the host's candidates, and the STUN and TURN servers' (--ice-server).
//
// Everything that touches GStreamer runs on the sessions' own thread: making a session's answer
// (the offer set, the answer made, ICE gathering), watching its connection, ending it. offer()
// and end(), which the web server's thread calls, only queue the work and never wait on it. A
// session holds a client slot (--max-clients) from its offer to its end, and ends on DELETE, when
// ICE fails, when its client has sent nothing (no RTCP, no DTLS) for kIdle, or when its camera
// leaves. Sessions are bounded per camera and in all.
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
#include <vector>

#include "hub/answer/whep_service.h"
#include "hub/base/client_slots.h"
#include "hub/base/clock.h"
#include "hub/video/camera_encoders.h"
#include "hub/video/h264_sample.h"
#include "hub/webrtc/ice_server.h"
#include "hub/webrtc/whep_offer.h"

namespace hub {

struct WhepLimits {
  int per_camera = 8;
  int all = 32;
  // A session whose client has sent nothing for this long has gone.
  std::chrono::seconds idle{30};
  // An answer not ready by then is refused (503): ICE gathering through a STUN or TURN server
  // that does not answer is cut short well before, with the candidates found so far.
  std::chrono::milliseconds answer_within{4000};
};

class WhepSessions : public WhepService, public H264Sink {
 public:
  // Throws std::runtime_error when GStreamer lacks webrtcbin or libnice's elements. The
  // encoders, slots and clock must outlive the sessions.
  WhepSessions(CameraEncoders& encoders, ClientSlots& slots, std::vector<IceServer> ice_servers,
               WhepLimits limits = {}, const Clock& clock = real_clock());
  // stop().
  ~WhepSessions() override;
  WhepSessions(const WhepSessions&) = delete;
  WhepSessions& operator=(const WhepSessions&) = delete;

  // Ends every session and answers the offers still being made (503), here; offers after it are
  // answered 503 at once. Called before the web server that hands offers over goes, so that no
  // answer reaches it after. Safe to call again.
  void stop();

  void offer(const std::string& camera, const std::string& location_base, std::string offer,
             std::function<void(WebAnswer)> done) override;
  bool end(const std::string& camera, const std::string& id) override;
  std::map<std::string, int> sessions() const override;

  void take(std::shared_ptr<const H264Sample> sample) override;
  void forget(const std::string& camera_id) override;

 private:
  struct Session;
  using Done = std::function<void(WebAnswer)>;

  // On the sessions' thread.
  void run();
  void start(const std::shared_ptr<Session>& session, const WhepOffer& offer,
             const std::string& sdp, const std::string& location, const Done& done,
             std::chrono::steady_clock::time_point deadline);
  void watch(const std::shared_ptr<Session>& session);
  void close(const std::shared_ptr<Session>& session, const char* why);
  void post(std::function<void()> job);

  CameraEncoders& encoders_;
  ClientSlots& slots_;
  const std::vector<IceServer> ice_servers_;
  const WhepLimits limits_;
  const Clock& clock_;

  mutable std::mutex mutex_;  // guards what follows; held while a sample is pushed
  std::condition_variable wake_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;  // by id
  std::deque<std::function<void()>> jobs_;                    // at most one per session
  bool stopping_ = false;
  // The sessions' thread's own: the sessions given each camera's samples now.
  std::map<std::string, int> feeding_;
  std::thread thread_;
};

}  // namespace hub
