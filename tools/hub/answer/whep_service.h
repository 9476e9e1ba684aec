// What the web server hands a WHEP request to (POST /camera/ID/whep, DELETE of its session): the
// WebRTC sessions of the Linux build (hub/webrtc/whep_sessions.h), or none. The web server's
// thread only hands over: nothing here waits on the media framework.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>

#include "hub/answer/web_answer.h"

namespace hub {

// An offer larger than this is refused unread: a browser's is a few kilobytes.
inline constexpr std::size_t kWhepOfferLimit = 32 * 1024;

class WhepService {
 public:
  virtual ~WhepService() = default;
  // A session of `camera` for the SDP `offer`. `done` is called once, on any thread, and within a
  // few seconds: 201 with the SDP answer and the session's Location (`location_base` + "/" +
  // its id), 400 for an offer the hub cannot answer, 503 when the sessions' bounds are reached
  // or the answer takes too long. Never waits.
  virtual void offer(const std::string& camera, const std::string& location_base, std::string offer,
                     std::function<void(WebAnswer)> done) = 0;
  // Ends the camera's session `id` (its media stop soon after); false when there is no such
  // session. Never waits.
  virtual bool end(const std::string& camera, const std::string& id) = 0;
  // The sessions of each camera now (a camera without one is missing).
  virtual std::map<std::string, int> sessions() const = 0;
};

}  // namespace hub
