// The hub's web server: the live page, its WebSocket, MJPEG streams, snapshots and the cameras'
// health, all clients served by one event loop on a thread of its own (Boost.Beast).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hub/camera_registry.h"
#include "hub/credentials.h"
#include "hub/frame_sink.h"

namespace hub {

struct HttpSettings {
  std::string address;                       // dotted IPv4
  std::uint16_t port = 8080;                 // 0: one the system picks
  const Credentials* credentials = nullptr;  // null: no password asked
  int max_clients = 200;  // connections at once, streaming or not; more are refused with 503
  int scale = 1;
  // The cameras and their health, first heard first; called on the server's thread.
  std::function<std::vector<CameraHealth>()> cameras;
};

class HttpServer : public FrameSink {
 public:
  // Listens and starts serving. Throws tool::UsageError when it cannot listen.
  explicit HttpServer(HttpSettings settings);
  // Stops serving; open connections are closed.
  ~HttpServer() override;
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  void publish(std::shared_ptr<const CameraFrame> frame) override;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace hub
