// The hub's web server: the live page, its WebSocket, MJPEG streams, snapshots and the cameras'
// health, all clients served by one event loop on a thread of its own (Boost.Beast), which only
// accepts, parses and writes: what is encoded is encoded on the hub's workers, what reads the disk
// or the events' database (downloads, event queries) on a heavy pool of its own. Its parts:
// the listener (listener.h), each request's connection (http_connection.h), the streaming
// clients (mjpeg_client.h, live_client.h) and the state they share (web_state.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hub/camera_registry.h"
#include "hub/client_slots.h"
#include "hub/credentials.h"
#include "hub/event_store.h"
#include "hub/frame_sink.h"
#include "hub/login_delays.h"
#include "hub/metrics.h"
#include "hub/segment_index.h"
#include "hub/workers.h"

namespace hub {

struct HttpSettings {
  std::string address;                       // dotted IPv4
  std::uint16_t port = 8080;                 // 0: one the system picks
  const Credentials* credentials = nullptr;  // null: no password asked
  // The names the hub answers to besides IP addresses and localhost (--host-name); see
  // web_access.h.
  std::vector<std::string> host_names;
  // Every connection, streaming or not, holds one while it is open; one that finds none is
  // refused with 503. Shared with the RTSP server; must outlive the server.
  ClientSlots* slots = nullptr;
  int max_clients = 200;  // the slots' number, as a refusal says it
  int scale = 1;
  // The cameras and senders with their health; called on the server's thread.
  std::function<RegistryHealth()> cameras;
  // The RTSP clients of each camera, for /cameras.json; empty without RTSP. Called on the
  // server's thread.
  std::function<std::map<std::string, int>()> rtsp_clients;
  // When not null, guessing is slowed as it says, answered 429 at once while an address is shut
  // out; must outlive the server.
  LoginDelays* login_delays = nullptr;
  // What --record keeps; null when the hub does not record. Must outlive the server.
  const SegmentIndex* recordings = nullptr;
  // The longest range of a recording's clip (--max-clip).
  std::chrono::seconds max_clip{3600};
  // When not null, counts the bytes sent and the encoding times, and /metrics shows them; must
  // outlive the server.
  HubMetrics* metrics = nullptr;
  // The motion events that /events.json lists; null: none are kept. Must outlive the server.
  EventStore* events = nullptr;
  // The cameras with a motion event running now, for /cameras.json and the live page; empty
  // without motion detection. Called on the server's thread; must not wait for long.
  std::function<std::map<std::string, bool>()> in_motion = nullptr;
};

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
  void publish(std::shared_ptr<const CameraFrame> frame) override;
  void forget(const std::string& camera_id) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hub
