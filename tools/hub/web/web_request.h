// What the web server makes of a request's target and its Authorization header: pure, so that
// the table of paths and the password check are tested without sockets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace hub {

struct WebRoute {
  enum class Kind {
    kNotFound,
    kPage,
    kLive,
    kCamerasJson,
    kMjpeg,
    kSnapshotPng,
    kSnapshotJpeg,
    kRecordings,  // /camera/ID/recordings.json
    kRecording,   // /recordings/ID/YYYY-MM-DD/HH-MM-SS.mp4: a segment's file
    kClip,        // /camera/ID/clip.mp4
    kTimelapse,   // /camera/ID/timelapse.mp4
    kMetrics,
    kEventsJson,
    kEventThumbnail,
    kFavicon,      // /favicon.ico and /favicon.svg
    kWhep,         // /camera/ID/whep: a WHEP offer, POSTed
    kWhepSession,  // /camera/ID/whep/SESSION: a WHEP session, to DELETE
    kAreas,        // /camera/ID/areas: GET, and PUT from the page
    kAreasYaml,    // /camera/ID/areas.yml
    kEventClip     // the last: routes.cc counts the kinds by it
  };
  Kind kind = Kind::kNotFound;
  // The camera of a /camera/ID/... path; empty for the first camera's aliases (/stream.mjpg,
  // /snapshot.png, /snapshot.jpg) and for paths of no camera.
  std::string camera_id;
  // kRecording: the segment's path under the recording folder, of the hub's naming.
  std::string recording{};
  std::int64_t event = 0;  // the event of an /events/N/... path
  std::string session{};   // kWhepSession: the session's id (1 to 64 hex digits)
};

// The route of a request target ("/camera/x/stream.mjpg?t=1"): its path only, compared as it
// is (nothing is decoded, so "%2e%2e" is no way round the table). Anything not in the table,
// `..` included, is kNotFound.
WebRoute route_of(std::string_view target);

}  // namespace hub
