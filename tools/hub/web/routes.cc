/*
 * Decides what each HTTP request gets, without touching a socket. decide() checks the method, the
 * Host and the password, in that order, and then calls the function that the route's row in
 * kRoutes names. That function returns either a finished answer or a description of work, such as
 * a stream, a download or a database query, for the caller to carry out. The *_answer() functions
 * at the end turn the outcome of such work, or a refusal made outside decide(), into an answer.
 */
#include "hub/web/routes.h"

#include <cctype>
#include <iterator>
#include <string_view>
#include <utility>

#include <boost/beast/websocket.hpp>

#include "hub/access/login_delays.h"
#include "hub/access/web_access.h"
#include "hub/record/recordings_http.h"
#include "hub/web/favicon.h"
#include "hub/web/page_html.h"

#ifndef FRAME_HUB_STORAGE
// Without a definition from the build, the storage routes are compiled as plain 404 answers.
#define FRAME_HUB_STORAGE 0
#endif
#if FRAME_HUB_STORAGE
#include "common/datagram.h"
#include "common/ipv4_text.h"
#include "hub/base/log.h"
#include "hub/motion/areas_text.h"
#include "hub/motion/drawn_areas.h"
#endif

namespace hub {
namespace {

namespace http = boost::beast::http;
using Kind = WebRoute::Kind;

// Copies nothing: the result points into the request and is valid only as long as that is.
std::string_view view(boost::beast::string_view text) { return {text.data(), text.size()}; }

// The value of a header field the request has; none when it has not.
std::optional<std::string_view> field_of(const HttpRequest& request, http::field name) {
  const auto found = request.find(name);
  if (found == request.end()) return std::nullopt;
  return view(found->value());
}

// The empty braces are the extra header fields, which callers add afterwards where they need any.
// `close` asks for the connection to end after the answer.
Served answer(http::status status, std::string type, std::string body, bool close = false) {
  return {WebAnswer{static_cast<int>(status), std::move(type), std::move(body), {}}, close};
}

Served text(http::status status, std::string body, bool close = false) {
  return answer(status, "text/plain", std::move(body), close);
}

const Served kNotFound = text(http::status::not_found, "Not found.\n");

// What a route's function is given: the request, its route, and what it may read.
struct Call {
  // The members are references and views that hold only during the route function's call. A job
  // that outlives it must take copies, as whep() does with the body.
  const HttpRequest& request;
  const WebRoute& route;
  std::string_view target;
  const HttpSettings& settings;
  const RouteState& state;
  const RequestTimes& times;
  std::string_view body;
};

Reply not_found(const Call&) { return kNotFound; }

Reply page(const Call&) {
  return answer(http::status::ok, "text/html; charset=utf-8", std::string(page_html()));
}

// Asked for by every page a browser loads; it changes only with the program.
Reply favicon(const Call&) {
  return answer(http::status::ok, "image/svg+xml", std::string(favicon_svg()));
}

Reply cameras(const Call& call) {
  return answer(http::status::ok, "application/json", call.state.cameras_body());
}

// The content type is that of Prometheus' text format, which scrapers read the version from.
Reply metrics(const Call& call) {
  return answer(http::status::ok, "text/plain; version=0.0.4; charset=utf-8",
                call.state.metrics_body());
}

// A request a browser sent from a page that is not the hub's own (what a page may ask of its
// own origin, origin_allowed() says).
bool from_another_origin(const Call& call) {
  // A request may come without a Host, which is then compared as an empty name.
  return !origin_allowed(field_of(call.request, http::field::origin),
                         field_of(call.request, http::field::host).value_or(""),
                         call.settings.host_names);
}

Reply live(const Call& call) {
  // Checked first, so that someone who opens /live as a page learns what it is, whatever the
  // origin.
  if (!boost::beast::websocket::is_upgrade(call.request))
    return text(http::status::bad_request, "/live is a WebSocket.\n", true);
  // Browsers do not hold WebSockets to the same-origin rule, so a page of any site could open this
  // one if the hub did not compare the Origin itself.
  if (from_another_origin(call))
    return text(http::status::forbidden,
                "/live serves the hub's own page only, and this upgrade comes from a page of "
                "another origin.\n",
                true);
  return LiveStream{};
}

// A build without storage (Windows) answers 404 and reads neither route nor target.
Reply events([[maybe_unused]] const Call& call) {
#if FRAME_HUB_STORAGE
  // A build with storage may still run without an event store; it then falls through to the same
  // 404 as a build without.
  if (EventStore* store = call.settings.events) {
    std::string error;
    auto query = parse_event_query(call.target, error);
    if (!query) return text(http::status::bad_request, error + "\n");
    // Only the query is parsed here. The store is read later, in events_answer(), so decide() does
    // not wait for the database.
    return EventsJob{store, call.route, std::move(*query)};
  }
#endif
  return text(http::status::not_found, "This hub keeps no motion events.\n");
}

#if FRAME_HUB_STORAGE
// Answered at once rather than as a job; the request's wall time is passed on, so no clock is read
// here.
Reply recordings(const Call& call) {
  return Served{recordings_answer(call.settings.recordings, call.route.camera_id, call.target,
                                  call.times.wall)};
}

Reply recording(const Call& call) {
  const auto range = field_of(call.request, http::field::range);
  // The range is copied into a string, because the view would point into the request after the job
  // has left it.
  return DownloadJob{segment_source(call.settings.recordings, call.route.recording,
                                    range ? std::optional<std::string>(*range) : std::nullopt)};
}

Reply clip(const Call& call) {
  RecordingAnswer made = clip_answer(call.settings.recordings, call.route.camera_id, call.target,
                                     call.route.kind == Kind::kTimelapse, call.settings.max_clip);
  // No source means that the clip was refused or cannot be made, and `answer` says why. With a
  // source, `answer` is not used.
  if (!made.source) return Served{std::move(made.answer)};
  return DownloadJob{std::move(made.source)};
}
#else
Reply recordings(const Call&) {
  return text(http::status::not_found,
              "This frame-hub records nothing: recording is in its Linux build only.\n");
}
Reply recording(const Call& call) { return recordings(call); }
Reply clip(const Call& call) { return recordings(call); }
#endif

// The camera of an MJPEG or snapshot request, or the answer that there is none.
std::variant<std::string, Served> camera_of(const Call& call) {
  // camera_for() returns an empty name for no camera. If the path named none either, the hub has
  // no camera yet and a later try may work, hence 503; a named camera that is not there is 404.
  std::string camera = call.state.camera_for(call.route.camera_id);
  if (!camera.empty()) return camera;
  if (call.route.camera_id.empty())
    return text(http::status::service_unavailable, "No camera has sent a frame yet.\n");
  return text(http::status::not_found, "No camera " + call.route.camera_id + ".\n");
}

Reply mjpeg(const Call& call) {
  auto camera = camera_of(call);
  if (auto* refusal = std::get_if<Served>(&camera)) return std::move(*refusal);
  // HEAD gets the type that GET would give but starts no stream. `unbounded` marks that the body
  // it stands for has no length to state.
  if (call.request.method() == http::verb::head) {
    Served head = answer(http::status::ok, "multipart/x-mixed-replace;boundary=frame", {}, true);
    head.unbounded = true;
    return head;
  }
  return MjpegStream{std::get<std::string>(std::move(camera))};
}

Reply snapshot(const Call& call) {
  auto camera = camera_of(call);
  if (auto* refusal = std::get_if<Served>(&camera)) return std::move(*refusal);
  const std::string& name = std::get<std::string>(camera);
  auto frame = call.state.latest(name);
  // A camera can be known before its first whole frame has arrived, so this is 503 and not 404.
  if (!frame)
    return text(http::status::service_unavailable,
                "Camera " + name + " has not completed a frame yet.\n");
  // Nothing is encoded here. The job keeps this very frame, so one that arrives later does not
  // change the picture, and snapshot_answer() wraps the bytes once they are made.
  return SnapshotJob{std::move(frame), call.route.kind == Kind::kSnapshotPng
                                           ? EncodedFrame::Form::kPng
                                           : EncodedFrame::Form::kJpeg};
}

// A page of another origin may not start or end a WebRTC session, as it may not open /live.
std::optional<Served> foreign_whep(const Call& call) {
  // Returns none when the request may go on. Both WHEP routes call this first, and everything they
  // do afterwards relies on `whep` not being null.
  if (!call.settings.whep)
    return text(http::status::not_found,
                "This frame-hub serves no WebRTC: WHEP is in its Linux build only.\n");
  if (from_another_origin(call))
    return text(http::status::forbidden,
                "WHEP serves players and the hub's own page, and this request comes from a page "
                "of another origin.\n",
                true);
  return std::nullopt;
}

// Compares without regard to case and allows parameters: "Application/SDP; charset=utf-8" passes,
// while "application/sdpx" fails because its character 15 is neither ';' nor a space.
bool sdp_type(std::string_view type) {
  constexpr std::string_view kSdp = "application/sdp";
  // Keeps the loop within `type`. The cast in the loop is needed because std::tolower() is
  // undefined for negative values, which a plain char can hold.
  if (type.size() < kSdp.size()) return false;
  for (std::size_t i = 0; i < kSdp.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(type[i])) != kSdp[i]) return false;
  return type.size() == kSdp.size() || type[kSdp.size()] == ';' || type[kSdp.size()] == ' ';
}

Reply whep(const Call& call) {
  if (auto refusal = foreign_whep(call)) return std::move(*refusal);
  if (!sdp_type(field_of(call.request, http::field::content_type).value_or("")))
    return text(http::status::unsupported_media_type,
                "A WHEP offer is SDP, sent as application/sdp.\n", true);
  auto camera = camera_of(call);
  if (auto* refusal = std::get_if<Served>(&camera)) return std::move(*refusal);
  const std::string& name = std::get<std::string>(camera);
  // The limit for an offer is its own, apart from the kBodyLimit that areas() uses.
  if (call.body.size() > kWhepOfferLimit) return body_too_large_answer(kWhepOfferLimit);
  // The path is built from the name that camera_for() settled on, not from the text of the
  // request. The body is copied, since the view does not outlast the call.
  return WhepJob{call.settings.whep, name, "/camera/" + name + "/whep", std::string(call.body)};
}

Reply whep_session(const Call& call) {
  if (auto refusal = foreign_whep(call)) return std::move(*refusal);
  // Whether the session exists is not looked up here; whep_end_answer() reports it after the
  // attempt to end it.
  return WhepEnd{call.settings.whep, call.route.camera_id, call.route.session};
}
#if FRAME_HUB_STORAGE
// The address of the camera a /camera/ID/areas path names: by its address when the hub lists it
// or has a section for it, else by a name the configuration gives.
std::optional<std::uint32_t> areas_camera(const Call& call, const CameraTable& table) {
  const std::string& id = call.route.camera_id;
  // An id that reads as an IPv4 address is only ever taken as one. It returns none if neither the
  // table nor the hub has it, even if some camera were named so.
  if (const auto address = tool::parse_ipv4(id)) {
    if (table.by_address.count(*address) || !call.state.camera_for(id).empty()) return address;
    return std::nullopt;
  }
  // The table is keyed by address, so a name is searched for from the front, and the first section
  // that bears it is taken.
  for (const auto& [address, settings] : table.by_address)
    if (settings.name == id) return address;
  return std::nullopt;
}

// Whether the body is JSON by its Content-Type: "application/json", with parameters or none.
bool json_body(const HttpRequest& request) {
  const auto type = field_of(request, http::field::content_type);
  if (!type) return false;
  // "Application/JSON ; charset=utf-8" is cut at the ';', loses its trailing space and is lowered
  // to "application/json". Without a ';' find() gives npos and the whole value stays.
  std::string media(type->substr(0, type->find(';')));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.pop_back();
  // Only A to Z are lowered, by arithmetic, so the result does not depend on the locale.
  for (char& c : media) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return media == "application/json";
}

Reply areas(const Call& call) {
  DrawnAreas* drawn = call.settings.areas;
  if (!drawn) return text(http::status::not_found, "This hub watches no motion.\n");
  // Held in a local because `now` below refers into the table, which has to live until the text is
  // made.
  const auto table = drawn->book().table();
  const auto address = areas_camera(call, *table);
  if (!address) return text(http::status::not_found, "No camera " + call.route.camera_id + ".\n");
  // Both GET and HEAD come here. decide() lets PUT through for kAreas only, so the YAML form can
  // be read but not written.
  if (call.request.method() != http::verb::put) {
    // A camera that the hub lists but the configuration has no section for is watched by the areas
    // of `others`, so those are shown.
    const auto found = table->by_address.find(*address);
    const MotionAreas& now =
        found == table->by_address.end() ? table->others.areas : found->second.areas;
    if (call.route.kind == Kind::kAreasYaml)
      return answer(http::status::ok, "text/plain; charset=utf-8", areas_yaml(*address, now));
    return answer(http::status::ok, "application/json", areas_json(now));
  }
  // A page of another site may send a form or a simple request anywhere, but neither carries
  // application/json, and its script's requests carry its Origin.
  if (!origin_allowed(field_of(call.request, http::field::origin),
                      field_of(call.request, http::field::host).value_or(""),
                      call.settings.host_names))
    return text(http::status::forbidden,
                "The areas are changed from the hub's own page only, and this request comes from "
                "a page of another origin.\n");
  if (!json_body(call.request))
    return text(http::status::unsupported_media_type,
                "The areas are sent as JSON, with Content-Type: application/json.\n");
  if (call.body.size() > kBodyLimit) return body_too_large_answer();
  // Checked before parsing: without a file to keep them in, the areas could not be stored, however
  // well they are written.
  if (drawn->path().empty())
    return text(http::status::conflict,
                "This hub keeps no files, so it cannot keep areas drawn on the page: start it "
                "with --record or --events.\n");
  try {
    // parse_areas_json() throws on areas it does not accept, which becomes a 400. What it accepts
    // is stored later by areas_answer(), so nothing has changed yet when this returns.
    return AreasJob{drawn, *address, parse_areas_json(std::string(call.body))};
  } catch (const AreasError& e) {
    return text(http::status::bad_request,
                std::string("The areas are refused: ") + e.what() + ".\n");
  }
}
#else
Reply areas(const Call&) { return text(http::status::not_found, "This hub watches no motion.\n"); }
#endif

// Every route: a new one is a kind in route_of() (web_request.h), a row here and its function.
constexpr struct {
  // decide() searches by this value, so the rows may stand in any order. The count below takes
  // kEventClip as the last kind: one added after it must take its place there.
  Kind kind;
  Reply (*reply)(const Call&);
} kRoutes[] = {
    {Kind::kNotFound, not_found},
    {Kind::kPage, page},
    {Kind::kLive, live},
    {Kind::kCamerasJson, cameras},
    {Kind::kMjpeg, mjpeg},
    {Kind::kSnapshotPng, snapshot},
    {Kind::kSnapshotJpeg, snapshot},
    {Kind::kRecordings, recordings},
    {Kind::kRecording, recording},
    {Kind::kClip, clip},
    {Kind::kTimelapse, clip},
    {Kind::kMetrics, metrics},
    {Kind::kEventsJson, events},
    {Kind::kEventThumbnail, events},
    {Kind::kFavicon, favicon},
    {Kind::kWhep, whep},
    {Kind::kWhepSession, whep_session},
    {Kind::kAreas, areas},
    {Kind::kAreasYaml, areas},
    {Kind::kEventClip, events},
};
// A kind without its row would answer 404 unnoticed.
static_assert(std::size(kRoutes) == static_cast<std::size_t>(Kind::kEventClip) + 1,
              "every kind of route has its row");

}  // namespace

// True for a POST to any path but for a PUT to a camera's areas only, so the path is parsed for
// PUT alone. It looks at no more than the method and target, so it can be asked before the body is
// read.
bool takes_body(const HttpRequest& request) {
  return request.method() == http::verb::post ||
         (request.method() == http::verb::put &&
          route_of(view(request.target())).kind == Kind::kAreas);
}

// Each refusal returns at once with a Decision whose `proven` was not set, and no route function
// runs. `peer` is none when the client's address is no longer known, and then no login attempt is
// counted.
Decision decide(const HttpRequest& request, const std::optional<std::string>& peer,
                const HttpSettings& settings, const RouteState& state, const RequestTimes& times,
                std::string_view body) {
  const std::string_view target = view(request.target());
  const WebRoute route = route_of(target);
  // A WHEP offer is POSTed and its session DELETEd, a camera's areas PUT or read; everything
  // else is read.
  const bool offer = route.kind == Kind::kWhep;
  // At most one of the three flags is true, as they compare the same kind, so the order of the
  // conditional chains below does not matter.
  const bool session = route.kind == Kind::kWhepSession;
  const bool areas_route = route.kind == Kind::kAreas;
  const http::verb method = request.method();
  const bool read = method == http::verb::get || method == http::verb::head;
  const bool allowed = offer         ? method == http::verb::post
                       : session     ? method == http::verb::delete_
                       : areas_route ? read || method == http::verb::put
                                     : read;
  // Refused before the body is looked at, and closed: a body that takes_body() does not ask for
  // could otherwise be taken for the next request.
  if (!allowed) {
    const char* const methods = offer         ? "POST"
                                : session     ? "DELETE"
                                : areas_route ? "GET, HEAD, PUT"
                                              : "GET, HEAD";
    Served refusal = text(http::status::method_not_allowed,
                          std::string("Only ") +
                              (offer         ? "POST is"
                               : session     ? "DELETE is"
                               : areas_route ? "GET, HEAD and PUT are"
                                             : "GET and HEAD are") +
                              " served here.\n",
                          true);
    // HTTP requires a 405 to carry Allow. The list must match the condition for `allowed` above.
    refusal.answer.fields.emplace_back("Allow", methods);
    return {std::move(refusal)};
  }
  // Before the password and the paths: a page that reached the hub by a name of its own (DNS
  // rebinding) learns nothing, not even whether a password is asked.
  const HostVerdict host_verdict = request.count(http::field::host) > 1
                                       ? HostVerdict::kMissing
                                       : check_host(field_of(request, http::field::host),
                                                    request.version() >= 11, settings.host_names);
  // More than one Host counts as none: a lookup would return just one of them, and the check would
  // pass over the others. Beast gives the version as major times ten plus minor, so 11 is
  // HTTP/1.1, the first that demands a Host.
  if (host_verdict == HostVerdict::kMissing)
    return {text(http::status::bad_request,
                 "A request needs one Host header, a host name or address.\n", true)};
  // 421 says that the request reached a server that does not answer for this name. It closes, so
  // that the connection is not used for the name again.
  if (host_verdict == HostVerdict::kForeign)
    return {text(http::status::misdirected_request,
                 "This hub answers to IP addresses, localhost and the names given with "
                 "--host-name; to reach it by this name, start it with --host-name NAME.\n",
                 true)};
  Decision decision;
  // Without configured credentials there is no login, and `proven` keeps the value that Decision
  // gives it.
  if (const Credentials* credentials = settings.credentials) {
    const auto given = field_of(request, http::field::authorization);
    // `given` is tested first, so authorised() is called only with a field that is there.
    const bool right = given && authorised(*credentials, *given);
    // A request without credentials is a browser's first, which asks the user: not a guess. A
    // client that is gone already is answered as it is: nobody reads it.
    LoginVerdict verdict{right ? LoginVerdict::Answer::kServe : LoginVerdict::Answer::kWrong};
    // Right logins are reported as well as wrong ones, and the verdict that comes back replaces
    // the one above. Without delays or a peer address, right or wrong alone decides.
    if (given && settings.login_delays && peer)
      verdict = settings.login_delays->attempt(*peer, right, times.steady);
    // Nothing waits: a guess is answered at once and closed, and holds no slot or descriptor
    // while its address is shut out.
    const auto deny = [&](http::status status, std::string why) {
      // Closes only after credentials were given. A browser's first request, which had none, keeps
      // its connection for the second try with a password.
      Served refusal = text(status, std::move(why), given.has_value());
      // A wait of zero gets no Retry-After, as there is nothing to wait for.
      if (verdict.retry_after.count() > 0)
        refusal.answer.fields.emplace_back("Retry-After",
                                           std::to_string(verdict.retry_after.count()));
      // This field is what makes a browser ask for the password. The 429 leaves it out, since
      // asking again at once would not help.
      if (status == http::status::unauthorized)
        refusal.answer.fields.emplace_back("WWW-Authenticate", "Basic realm=\"frame-hub\"");
      return Decision{std::move(refusal)};
    };
    if (verdict.answer == LoginVerdict::Answer::kTooMany)
      return deny(http::status::too_many_requests,
                  "Too many wrong user names or passwords from this address: try again in " +
                      std::to_string(verdict.retry_after.count()) + " s.\n");
    if (verdict.answer == LoginVerdict::Answer::kWrong)
      return deny(http::status::unauthorized, "This hub asks for a user name and password.\n");
    // Reached only with a verdict that is neither kTooMany nor kWrong, so the caller may take this
    // client as one that gave the password.
    decision.proven = true;
  }
  // Stands when no row matches the kind, so the reply is set on every path.
  decision.reply = kNotFound;
  for (const auto& row : kRoutes)
    if (row.kind == route.kind) {
      decision.reply = row.reply(Call{request, route, target, settings, state, times, body});
      break;
    }
  return decision;
}

Served snapshot_answer(const std::string* bytes, EncodedFrame::Form form) {
  // Null bytes mean that the encoding failed.
  if (!bytes)
    return text(http::status::internal_server_error, "The snapshot could not be encoded.\n", true);
  return answer(http::status::ok, form == EncodedFrame::Form::kPng ? "image/png" : "image/jpeg",
                *bytes);
}

Served events_answer([[maybe_unused]] const EventsJob& job) {
#if FRAME_HUB_STORAGE
  // Listing and reading can throw. A failure becomes a 500 with its reason here, so that it does
  // not reach the code that runs the job.
  try {
    if (job.route.kind == Kind::kEventsJson)
      return answer(http::status::ok, "application/json", events_json(job.store->list(job.query)));
    const bool clip = job.route.kind == Kind::kEventClip;
    // One id leads to either the clip or the thumbnail. None comes back when that part cannot be
    // had, and the text below names the part that was asked for.
    const auto bytes =
        clip ? job.store->clip(job.route.event) : job.store->thumbnail(job.route.event);
    if (bytes) return answer(http::status::ok, clip ? "video/mp4" : "image/jpeg", *bytes);
    return text(http::status::not_found, "No event " + std::to_string(job.route.event) +
                                             " with a " + (clip ? "clip" : "thumbnail") + ".\n");
  } catch (const std::exception& e) {
    return text(http::status::internal_server_error,
                std::string("The events' database failed: ") + e.what() + "\n");
  }
#else
  return text(http::status::not_found, "This hub keeps no motion events.\n");
#endif
}

Served areas_answer([[maybe_unused]] const AreasJob& job) {
#if FRAME_HUB_STORAGE
  try {
    // Throws when the areas cannot be kept, so the 200 below is sent only after they are. The
    // answer repeats the parsed value, which shows the page what the hub understood.
    job.areas->put(job.address, job.value);
    return answer(http::status::ok, "application/json", areas_json(job.value));
  } catch (const std::exception& e) {
    // Logged as well as answered, because the page sees the failure only once and the camera is
    // named by its address here.
    log_error("areas", "the areas drawn for camera %s are not kept: %s",
              capture::address_text(job.address).c_str(), e.what());
    return text(http::status::internal_server_error,
                std::string("The areas are not kept: ") + e.what() + "\n");
  }
#else
  return text(http::status::not_found, "This hub watches no motion.\n");
#endif
}

Served busy_answer(HeavyWork::Kind kind) {
  // The one flag picks the words, both limits and whether the connection closes: a refused
  // download closes it, a refused question leaves it open.
  const bool downloads = kind == HeavyWork::Kind::kDownload;
  Served refusal =
      text(http::status::service_unavailable,
           std::string(downloads ? "frame-hub makes at most " : "frame-hub answers at most ") +
               std::to_string(downloads ? HeavyWork::kDownloads : HeavyWork::kQueries) +
               (downloads ? " downloads" : " questions about its events") + " at once, " +
               std::to_string(downloads ? HeavyWork::kDownloadsPerAddress
                                        : HeavyWork::kQueriesPerAddress) +
               " for one address; try again in " + std::to_string(HeavyWork::kRetryAfter.count()) +
               " s.\n",
           downloads);
  // The same constant as in the text, so that a program and a reader are told the same wait.
  refusal.answer.fields.emplace_back("Retry-After", std::to_string(HeavyWork::kRetryAfter.count()));
  return refusal;
}

Served full_answer(const HttpSettings& settings) {
  // `slots` must be set. A share of 0 means no limit per address, and the sentence leaves that
  // part out; with 32 clients and a share of 8 it reads "at most 32 clients at once
  // (--max-clients), and at most 8 to one address before they give the password".
  const int share = settings.slots->share();
  return text(http::status::service_unavailable,
              "frame-hub serves at most " + std::to_string(settings.max_clients) +
                  " clients at once (--max-clients)" +
                  (share > 0 ? ", and at most " + std::to_string(share) +
                                   " to one address before they give the password"
                             : std::string()) +
                  "; try again later.\n",
              true);
}

// The limit is shown in whole KiB, rounded down: 65536 gives 64, but 1500 would give 1, so limits
// should be multiples of 1024. It closes because the rest of the body may still be on its way.
Served body_too_large_answer(std::size_t limit) {
  return text(http::status::payload_too_large,
              "The body is larger than " + std::to_string(limit / 1024) + " KiB.\n", true);
}

Served plain_http_answer() {
  return text(http::status::bad_request,
              "This port of frame-hub speaks HTTPS only: open it as https://.\n", true);
}

// Both answers close: after a header that could not be read, there is no telling where the next
// request begins.
Served unreadable_answer(bool too_large) {
  if (too_large)
    return text(http::status::request_header_fields_too_large,
                "The request's header section is larger than 8 KiB.\n", true);
  return text(http::status::bad_request, "Bad request.\n", true);
}

// `ended` is false when there was no session to end, so a client that repeats its DELETE may get
// the 404.
Served whep_end_answer(bool ended) {
  if (ended) return text(http::status::ok, "The WebRTC session is ended.\n");
  return text(http::status::not_found, "No such WebRTC session.\n");
}

// A HEAD request is to get the header without the body. keep_alive() weighs version and Connection
// field: HTTP/1.1 stays open unless told to close, HTTP/1.0 closes unless asked to stay.
Delivery delivery_of(const HttpRequest& request) {
  return {request.method() == http::verb::head, request.keep_alive()};
}

}  // namespace hub
