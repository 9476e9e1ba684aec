// What the web server is given: where it listens, who may connect, and the parts of the hub it
// answers about. Filled by the hub's wiring, read by the server's connections (web_state.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "hub/access/credentials.h"
#include "hub/access/login_delays.h"
#include "hub/answer/whep_service.h"
#include "hub/base/client_slots.h"
#include "hub/base/clock.h"
#include "hub/events/event_store.h"
#include "hub/intake/camera_registry.h"
#include "hub/record/segment_index.h"
#include "hub/status/metrics.h"

namespace hub {

class TlsCertificate;
class CameraEncoders;
class DrawnAreas;

struct HttpSettings {
  std::string address;        // dotted IPv4
  std::uint16_t port = 8080;  // 0: one the system picks
  // Not null (--tls-cert, Linux): the port speaks TLS only, with this pair, read again at
  // SIGHUP. Must outlive the server.
  TlsCertificate* tls = nullptr;
  // Whether the server itself waits for SIGHUP to read the pair again; not where another part
  // takes the signal (--config's reload) and calls HttpServer::reload_certificate().
  bool tls_reload_on_hangup = true;
  const Credentials* credentials = nullptr;  // null: no password asked
  // The names the hub answers to besides IP addresses and localhost (--host-name); see
  // web_access.h.
  std::vector<std::string> host_names;
  // Every connection, streaming or not, holds one while it is open; one that finds none is
  // refused with 503. Shared with the RTSP server; must outlive the server.
  ClientSlots* slots = nullptr;
  int max_clients = 200;  // the slots' number, as a refusal says it
  int scale = 1;
  std::uint16_t camera_port = 2015;  // the cameras' UDP port, for the page to say (--port)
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
  // The time of the live pages' requests' budget (live_request.h); must outlive the server.
  const Clock* clock = &real_clock();
  // Every camera's H.264 encoder, for the pages that show a camera in H.264 (live_h264.h); null
  // in a build without them (pages then may ask for raw frames only). Must outlive the server.
  CameraEncoders* encoders = nullptr;
  // The WebRTC sessions that WHEP's routes hand over to; null: none are served. Must outlive the
  // server.
  WhepService* whep = nullptr;
  // The masks and zones drawn on the page (/camera/ID/areas); null: the hub has none (a build
  // without motion). Must outlive the server.
  DrawnAreas* areas = nullptr;
};

}  // namespace hub
