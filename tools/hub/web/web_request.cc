/*
 * Turns a request target into a WebRoute by comparing its path, without the query, to fixed names
 * and prefixes. Whole paths and prefixes are tried in turn, and a prefix that matches settles the
 * answer. Event numbers, segment paths, camera names and session ids are checked before they enter
 * a route, and whatever fails becomes the default kNotFound route. Nothing is kept between calls.
 */
#include "hub/web/web_request.h"

#include "hub/base/camera_name.h"
#include "hub/record/segment_name.h"

namespace hub {
namespace {

// "N/thumbnail.jpg": N a decimal number from 1, without leading zeros.
WebRoute event_route(std::string_view rest) {
  const auto slash = rest.find('/');
  // At most 18 digits pass, so the largest id, 999999999999999999, fits std::int64_t and the loop
  // below cannot overflow. Refusing slash == 0 rules out an empty number.
  if (slash == std::string_view::npos || slash == 0 || slash > 18 || rest[0] == '0') return {};
  std::int64_t id = 0;
  for (const char c : rest.substr(0, slash)) {
    if (c < '0' || c > '9') return {};
    id = id * 10 + (c - '0');
  }
  const std::string_view file = rest.substr(slash + 1);
  WebRoute route;
  route.event = id;
  if (file == "thumbnail.jpg") route.kind = WebRoute::Kind::kEventThumbnail;
  if (file == "clip.mp4") route.kind = WebRoute::Kind::kEventClip;
  // An unknown file name gives a fresh route, so kNotFound never carries the event number stored
  // above.
  return route.kind == WebRoute::Kind::kNotFound ? WebRoute{} : route;
}

}  // namespace

WebRoute route_of(std::string_view target) {
  using Kind = WebRoute::Kind;
  // Without a '?', find gives npos and substr takes the whole target.
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == "/") return {Kind::kPage, {}};
  if (path == "/live") return {Kind::kLive, {}};
  if (path == "/cameras.json") return {Kind::kCamerasJson, {}};
  if (path == "/metrics") return {Kind::kMetrics, {}};
  if (path == "/events.json") return {Kind::kEventsJson, {}};
  if (path == "/favicon.ico" || path == "/favicon.svg") return {Kind::kFavicon, {}};
  constexpr std::string_view kEvents = "/events/";
  if (path.substr(0, kEvents.size()) == kEvents) return event_route(path.substr(kEvents.size()));
  if (path == "/stream.mjpg") return {Kind::kMjpeg, {}};
  if (path == "/snapshot.png") return {Kind::kSnapshotPng, {}};
  if (path == "/snapshot.jpg") return {Kind::kSnapshotJpeg, {}};
  constexpr std::string_view kRecordings = "/recordings/";
  if (path.substr(0, kRecordings.size()) == kRecordings) {
    const std::string_view recording = path.substr(kRecordings.size());
    if (!parse_segment_path(recording)) return {};
    return {Kind::kRecording, {}, std::string(recording)};
  }
  constexpr std::string_view kCamera = "/camera/";
  if (path.substr(0, kCamera.size()) != kCamera) return {};
  const std::string_view rest = path.substr(kCamera.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return {};
  const std::string id(rest.substr(0, slash));
  if (!valid_camera_name(id)) return {};
  // Everything after the first slash, later slashes included: /camera/x/whep/a1 gives whep/a1,
  // which only the session branch can match.
  const std::string_view file = rest.substr(slash + 1);
  if (file == "stream.mjpg") return {Kind::kMjpeg, id};
  if (file == "snapshot.png") return {Kind::kSnapshotPng, id};
  if (file == "snapshot.jpg") return {Kind::kSnapshotJpeg, id};
  if (file == "recordings.json") return {Kind::kRecordings, id};
  if (file == "clip.mp4") return {Kind::kClip, id};
  if (file == "timelapse.mp4") return {Kind::kTimelapse, id};
  if (file == "whep") return {Kind::kWhep, id};
  constexpr std::string_view kWhepSession = "whep/";
  if (file.substr(0, kWhepSession.size()) == kWhepSession) {
    const std::string_view session = file.substr(kWhepSession.size());
    // A bare whep/ ends here as not found. The loop below takes lower-case digits only: a1 passes,
    // A1 does not.
    if (session.empty() || session.size() > 64) return {};
    for (const char c : session)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
    WebRoute route{Kind::kWhepSession, id};
    route.session = std::string(session);
    return route;
  }
  if (file == "areas") return {Kind::kAreas, id};
  if (file == "areas.yml") return {Kind::kAreasYaml, id};
  return {};
}

}  // namespace hub
