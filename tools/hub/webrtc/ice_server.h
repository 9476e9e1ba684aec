// The STUN and TURN servers that WebRTC sessions gather candidates through (--ice-server), as
// the command line gives them and as GStreamer's webrtcbin takes them. A TURN password is never
// on the command line: it comes from a file, as --auth-file's does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace hub {

struct IceServer {
  enum class Kind { kStun, kTurn };
  Kind kind = Kind::kStun;
  std::string user;  // kTurn only
  std::string host;
  std::uint16_t port = 3478;
  std::string password;  // kTurn only, from the password file
};

// "stun:HOST[:PORT]" or "turn:USER@HOST[:PORT]" (HOST a name or an IPv4 address, USER of
// letters, digits and . _ -); none, with `error` saying why, for anything else.
std::optional<IceServer> parse_ice_server(const std::string& text, std::string& error);

// The server's URI as webrtcbin's stun-server and add-turn-server take it:
// stun://HOST:PORT, turn://USER:PASSWORD@HOST:PORT (the password percent-encoded).
std::string ice_server_uri(const IceServer& server);

}  // namespace hub
