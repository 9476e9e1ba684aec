// What the web server answers a request, decided without a socket: the method, the Host, the
// password, then the route's own function, a row of a table, which gives an answer to send whole
// or a hand-over for the connection to carry out (a streaming socket, a download, a snapshot to
// be made, a question to the events' database). The connection only reads, writes and hands over.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/beast/http.hpp>

#include "hub/answer/download.h"
#include "hub/answer/heavy_work.h"
#include "hub/answer/web_answer.h"
#include "hub/answer/whep_service.h"
#include "hub/base/camera_settings.h"
#include "hub/base/iso_time.h"
#include "hub/events/event_store.h"
#include "hub/web/encoded_frame.h"
#include "hub/web/http_settings.h"
#include "hub/web/web_request.h"

namespace hub {

using HttpRequest = boost::beast::http::request<boost::beast::http::empty_body>;

// What the routes read of the hub besides its settings: the web server's state, or a test's.
class RouteState {
 public:
  virtual ~RouteState() = default;
  virtual std::string cameras_body() const = 0;
  virtual std::string metrics_body() const = 0;
  // The camera a request names (see WebState::camera_for); empty when there is none.
  virtual std::string camera_for(const std::string& requested) const = 0;
  // The camera's newest frame; null before its first.
  virtual std::shared_ptr<EncodedFrame> latest(const std::string& camera) const = 0;
};

// An answer sent whole. `close`: the connection ends after it, whatever the request asked.
struct Served {
  WebAnswer answer;
  bool close = false;
  bool unbounded = false;  // a stream's head: no Content-Length
};
// The socket goes to an MJPEG client of `camera`.
struct MjpegStream {
  std::string camera;
};
// The socket goes to a live client: the request is a WebSocket upgrade from the hub's page.
struct LiveStream {};
// A download made on the heavy pool as it is sent (download.h); its connection ends after it.
struct DownloadJob {
  std::unique_ptr<DownloadSource> source;
};
// A snapshot made on a worker, then answered by snapshot_answer().
struct SnapshotJob {
  std::shared_ptr<EncodedFrame> frame;
  EncodedFrame::Form form = EncodedFrame::Form::kJpeg;
};
// A question to the events' database, answered on the heavy pool by events_answer().
struct EventsJob {
  EventStore* store = nullptr;
  WebRoute route;
  EventQuery query;
};
// A WHEP offer for the camera's WebRTC sessions (whep_service.h), answered when they have made
// its answer.
struct WhepJob {
  WhepService* sessions = nullptr;
  std::string camera;
  std::string location_base;  // the session's Location, but for its id
  std::string offer;
};
// A WHEP session's end, which never waits; answered by whep_end_answer().
struct WhepEnd {
  WhepService* sessions = nullptr;
  std::string camera;
  std::string session;
};
// The masks and zones drawn on the page, kept on the heavy pool (the file is synced) by
// areas_answer().
struct AreasJob {
  DrawnAreas* areas = nullptr;
  std::uint32_t address = 0;
  MotionAreas value;
};
using Reply = std::variant<Served, MjpegStream, LiveStream, DownloadJob, SnapshotJob, EventsJob,
                           WhepJob, WhepEnd, AreasJob>;

struct Decision {
  Reply reply;
  bool proven = false;  // the request carried the right password: its client slot is proven
};

// The two clocks a request is decided at: the login delays count on the first, the recordings'
// default range on the second.
struct RequestTimes {
  std::chrono::steady_clock::time_point steady;
  WallClock::time_point wall;
};

// The largest body a request may carry (a WHEP offer takes at most kWhepOfferLimit of it);
// larger is answered 413 unread.
constexpr std::size_t kBodyLimit = 64 * 1024;
// Whether a request with a body is read whole and decided: a POST (which only a WHEP offer is;
// any other is answered 405) and a PUT of a camera's areas. Any other request that carries a body
// is refused (400).
bool takes_body(const HttpRequest& request);

// What the hub answers `request`, with its `body` (takes_body()), from the address `peer`
// (none: the client is gone already, and its guesses count for nothing). Pure but for the login
// delays, which count the guess.
Decision decide(const HttpRequest& request, const std::optional<std::string>& peer,
                const HttpSettings& settings, const RouteState& state, const RequestTimes& times,
                std::string_view body = {});
// A WHEP session's DELETE: `ended`, or there was no such session.
Served whep_end_answer(bool ended);

// A snapshot's answer once its form was made (`bytes`), or failed to be (null).
Served snapshot_answer(const std::string* bytes, EncodedFrame::Form form);
// On the heavy pool: reads the events' database.
Served events_answer(const EventsJob& job);
// On the heavy pool: keeps the areas and applies them.
Served areas_answer(const AreasJob& job);
// 503 with Retry-After: the heavy pool's bounds are reached.
Served busy_answer(HeavyWork::Kind kind);
// 503 to a connection past --max-clients or its address's share.
Served full_answer(const HttpSettings& settings);
// A request that cannot be read: its header section past kHeaderLimit (431), or not HTTP (400).
Served unreadable_answer(bool too_large);
// 413 to a body larger than `limit`; the connection closes, the rest unread.
Served body_too_large_answer(std::size_t limit = kBodyLimit);
// 400 to a plain-HTTP request on a port that speaks TLS only (--tls-cert), saying so.
Served plain_http_answer();

// How an answer goes out to the request it answers (none: to a request that could not be read):
// a HEAD answer without its body (keeping its length), the connection kept open only when the
// request asks for it and the answer does not close it.
struct Delivery {
  bool head = false;
  bool keep_alive = false;
};
Delivery delivery_of(const HttpRequest& request);

}  // namespace hub
