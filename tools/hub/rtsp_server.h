// The hub's RTSP outlet: rtsp://ADDRESS:PORT/ID for every camera, H.264 (constrained baseline,
// no B-frames, tuned for zero latency, a key frame at least every second), with GStreamer's RTSP
// server library. Each camera has one shared media, so one encoder whatever the number of
// clients; it runs only while someone watches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "hub/credentials.h"
#include "hub/frame_sink.h"
#include "hub/login_delays.h"

namespace hub {

struct RtspSettings {
  std::string address;  // the local address to listen on, e.g. 127.0.0.1
  std::uint16_t port;   // 0: the system chooses one (RtspServer::port() tells which)
  // When not null, every request needs these in Basic authentication; else the server is open.
  // Must outlive the server.
  const Credentials* credentials;
  // Frames are wire::FRAME_COLS*scale x wire::FRAME_ROWS*scale (CameraFrame::picture).
  int scale;
  // When not null, a wrong password's 401 waits as it says (rtsp_auth.h); must outlive the server.
  LoginDelays* login_delays = nullptr;
};

class RtspServer : public FrameSink {
 public:
  // Listens and serves on a GLib main loop thread of its own. Throws tool::UsageError, with the
  // reason, when it cannot listen.
  explicit RtspServer(const RtspSettings& settings);
  // Closes the listening socket and every client, stops every encoder, then the thread.
  ~RtspServer() override;
  RtspServer(const RtspServer&) = delete;
  RtspServer& operator=(const RtspServer&) = delete;

  // Serves a camera's stream from its first frame on. While nobody watches the camera the frame
  // is dropped at the cost of a lookup; else it is queued for the camera's encoder without
  // copying its pixels, and an encoder that falls behind loses its oldest frames: never blocks.
  // Throws std::invalid_argument for a picture that is not BGR at the settings' scale.
  void publish(std::shared_ptr<const CameraFrame> frame) override;

  std::uint16_t port() const;

  // How many encoders run: one per camera that has at least one client, whatever their number.
  std::size_t encoders_running() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hub
