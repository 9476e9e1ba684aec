#include "hub/webrtc/ice_server.h"

#include <cctype>
#include <charconv>

namespace hub {
namespace {

bool name_char(char c, bool host) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || (!host && c == '_');
}

bool all_of(const std::string& text, bool host) {
  if (text.empty() || text.size() > 253) return false;
  for (char c : text)
    if (!name_char(c, host)) return false;
  return true;
}

std::string percent_encoded(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

}  // namespace

std::optional<IceServer> parse_ice_server(const std::string& text, std::string& error) {
  IceServer server;
  std::string rest;
  if (text.rfind("stun:", 0) == 0) {
    rest = text.substr(5);
  } else if (text.rfind("turn:", 0) == 0) {
    server.kind = IceServer::Kind::kTurn;
    rest = text.substr(5);
    const auto at = rest.find('@');
    if (at == std::string::npos) {
      error = "a TURN server is turn:USER@HOST:PORT, its password in --ice-password-file";
      return std::nullopt;
    }
    server.user = rest.substr(0, at);
    rest = rest.substr(at + 1);
    if (server.user.find(':') != std::string::npos) {
      error = "a TURN password goes in --ice-password-file, never on the command line";
      return std::nullopt;
    }
    if (!all_of(server.user, false)) {
      error = "a TURN user name is 1 or more of A-Z a-z 0-9 . _ -";
      return std::nullopt;
    }
  } else {
    error = "expected stun:HOST:PORT or turn:USER@HOST:PORT";
    return std::nullopt;
  }
  const auto colon = rest.find(':');
  server.host = rest.substr(0, colon);
  if (!all_of(server.host, true)) {
    error = "\"" + server.host + "\" is not a host name or IPv4 address";
    return std::nullopt;
  }
  if (colon != std::string::npos) {
    const std::string port = rest.substr(colon + 1);
    unsigned value = 0;
    const auto [end, failed] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || failed != std::errc() || end != port.data() + port.size() || value == 0 ||
        value > 65535) {
      error = "\"" + port + "\" is not a port (1 to 65535)";
      return std::nullopt;
    }
    server.port = static_cast<std::uint16_t>(value);
  }
  return server;
}

std::string ice_server_uri(const IceServer& server) {
  const std::string where = server.host + ":" + std::to_string(server.port);
  if (server.kind == IceServer::Kind::kStun) return "stun://" + where;
  return "turn://" + percent_encoded(server.user) + ":" + percent_encoded(server.password) + "@" +
         where;
}

}  // namespace hub
