// The hub's RTSP outlet: rtsp://ADDRESS:PORT/ID for every camera, H.264 (constrained baseline,
// no B-frames, tuned for zero latency, a key frame at least every second), with GStreamer's RTSP
// server library. Each camera has one shared media, fed by the camera's one encoder
// (camera_encoders.h), which the recorder and the events' clips share; the media wants the
// camera's samples only while someone watches.
//
// Each connection holds one of the hub's client slots while it is open (one past the limit is
// answered 503 and closed) and a few sessions at most, the server no more sessions than there are
// slots (a SETUP past either is answered 503); a session expires after the session timeout without
// a request or an RTCP report from its player (a stream takes datagrams from its UDP players'
// addresses and ports only: rtsp_udp_peers.h); a connection whose player stops taking what is sent
// (RTP over the RTSP connection) is cut after 5 s without progress; a player that joins a running
// stream starts at a key frame made for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "hub/access/credentials.h"
#include "hub/access/login_delays.h"
#include "hub/base/client_slots.h"
#include "hub/base/frame_sink.h"

namespace hub {

class CameraEncoders;

struct RtspSettings {
  // The local IPv4 address to listen on, e.g. 127.0.0.1, and to bind the streams' RTP and RTCP
  // sockets to.
  std::string address;
  std::uint16_t port;  // 0: the system chooses one (RtspServer::port() tells which)
  // When not null, every request needs these in Basic authentication; else the server is open.
  // Must outlive the server.
  const Credentials* credentials;
  // Frames are wire::FRAME_COLS*scale x wire::FRAME_ROWS*scale (CameraFrame::picture_size).
  int scale;
  // Shared with the web server, and the most sessions at once; null: no limit. Must outlive the
  // server.
  ClientSlots* slots = nullptr;
  // How long a session lives without a sign of its player (a request, an RTCP report).
  std::chrono::seconds session_timeout{60};
  // When not null, guessing is slowed as it says (rtsp_auth.h); must outlive the server.
  LoginDelays* login_delays = nullptr;
  // The cameras' encoders, whose samples are sent (required; it must outlive the server). The
  // server only mounts the cameras it is published; the encoders must be published them too.
  CameraEncoders* encoders = nullptr;
};

// The server cannot start: it cannot listen on its address and port (another program holds the
// port, ...), or GStreamer lacks an element it needs. what() says which, and the package to
// install for a missing element.
struct RtspStartError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class RtspServer : public FrameSink {
 public:
  // Listens and serves on a GLib main loop thread of its own. Throws RtspStartError when it
  // cannot.
  explicit RtspServer(const RtspSettings& settings);
  // Closes the listening socket and every client, stops every media, then the thread.
  ~RtspServer() override;
  RtspServer(const RtspServer&) = delete;
  RtspServer& operator=(const RtspServer&) = delete;

  // Serves a camera's stream from its first frame on (its samples come from the encoders): costs
  // a lookup, never blocks, never makes the frame's picture. Throws std::invalid_argument for a
  // picture that is not of the settings' scale.
  void publish(std::shared_ptr<const CameraFrame> frame) override;
  // Removes the camera's mount, on the loop's thread: no new client finds it, and its stream
  // takes no more frames. Clients that watch it keep their session until they leave.
  void forget(const std::string& camera_id) override;

  std::uint16_t port() const;

  // How many medias run: one per camera that has at least one client, whatever their number.
  std::size_t medias_running() const;

  // The sessions that play or have set up each camera's stream, by camera; cameras without one
  // are left out. Counted every second; safe from any thread.
  std::map<std::string, int> clients() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hub
