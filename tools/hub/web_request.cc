/*
 * Maps the path of a request target to a WebRoute, and checks an Authorization header of the Basic
 * scheme against the given Credentials. The two functions are independent and keep no state: a
 * route says nothing about whether its request is authorised.
 */
#include "hub/web_request.h"

#include <cctype>

#include "hub/hub_options.h"
#include "hub/segment_name.h"

namespace hub {

WebRoute route_of(std::string_view target) {
  using Kind = WebRoute::Kind;
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == "/") return {Kind::kPage, {}};
  if (path == "/live") return {Kind::kLive, {}};
  if (path == "/cameras.json") return {Kind::kCamerasJson, {}};
  if (path == "/stream.mjpg") return {Kind::kMjpeg, {}};
  if (path == "/snapshot.png") return {Kind::kSnapshotPng, {}};
  if (path == "/snapshot.jpg") return {Kind::kSnapshotJpeg, {}};
  constexpr std::string_view kRecordings = "/recordings/";
  if (path.substr(0, kRecordings.size()) == kRecordings) {
    const std::string_view recording = path.substr(kRecordings.size());
    // Checked before the copy, so a kRecording route holds only a path that parse_segment_path
    // accepted.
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
  const std::string_view file = rest.substr(slash + 1);
  if (file == "stream.mjpg") return {Kind::kMjpeg, id};
  if (file == "snapshot.png") return {Kind::kSnapshotPng, id};
  if (file == "snapshot.jpg") return {Kind::kSnapshotJpeg, id};
  if (file == "recordings.json") return {Kind::kRecordings, id};
  if (file == "clip.mp4") return {Kind::kClip, id};
  if (file == "timelapse.mp4") return {Kind::kTimelapse, id};
  return {};
}

bool authorised(const Credentials& credentials, std::string_view authorization) {
  constexpr std::string_view kBasic = "Basic ";
  // The prefix is six characters with its space, so a bare Basic of five is refused and the loop
  // below stays within the header.
  if (authorization.size() < kBasic.size()) return false;
  // Letter case is ignored, so basic and BASIC pass too. The casts matter because std::tolower is
  // undefined for most negative values.
  for (std::size_t i = 0; i < kBasic.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(authorization[i])) !=
        std::tolower(static_cast<unsigned char>(kBasic[i])))
      return false;
  return credentials.match_basic(authorization.substr(kBasic.size()));
}

}  // namespace hub
