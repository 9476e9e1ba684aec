// The hub's web server: the live page, its WebSocket, MJPEG streams, snapshots and the cameras'
// health, all clients served by one event loop on a thread of its own (Boost.Beast), which only
// accepts, parses and writes: what is encoded is encoded on the hub's workers, what reads the disk
// or the events' database (downloads, event queries) on a heavy pool of its own. Its parts:
// the listener (listener.h), each request's connection (http_connection.h), the streaming
// clients (mjpeg_client.h, live_client.h) and the state they share (web_state.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "hub/base/frame_sink.h"
#include "hub/base/workers.h"
#include "hub/web/http_settings.h"

namespace hub {

class WebState;
class Listener;

class HttpServer : public FrameSink {
 public:
  // Listens and starts serving; the frames' forms are made on `workers`, which must outlive the
  // server. Throws std::runtime_error when it cannot listen.
  HttpServer(HttpSettings settings, Workers& workers);
  // Stops serving; open connections are closed.
  ~HttpServer() override;
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  // As the hub stops: the downloads and queries waiting for the heavy pool are dropped, those
  // running end at their next step (their clients get them cut short), and no more are taken.
  // Waits for the running ones' steps only.
  void stop_heavy_work();
  // With TLS: the certificate and key read again on the server's thread, for new connections.
  void reload_certificate();
  void publish(std::shared_ptr<const CameraFrame> frame) override;
  void forget(const std::string& camera_id) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hub
