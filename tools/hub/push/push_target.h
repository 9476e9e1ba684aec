// Where --push sends a camera: pure, so that every form is tested without a server.
#pragma once

#include <string>

namespace hub {

struct PushTarget {
  std::string text;    // ID=URL as given, for the hub's lines
  std::string camera;  // the camera's id (its name, when it has one)
  std::string url;
  bool srt = false;  // srt://, else rtmp:// or rtmps://
};

// "ID=URL", URL rtmp://, rtmps:// or srt:// and printable ASCII without spaces. Throws
// tool::UsageError naming what is wrong.
PushTarget parse_push(const std::string& text);

}  // namespace hub
