// A URL that --on-event takes: plain HTTP to a host (an IPv4 address or a DNS name), a port and
// a path. Pure, so that every form is tested without sockets.
#pragma once

#include <cstdint>
#include <string>

namespace hub {

struct HookUrl {
  std::string text;  // as given, for the hub's lines
  std::string host;
  std::uint16_t port = 80;
  std::string target = "/";  // the path and query, as the request line carries it
};

// "http://HOST[:PORT][/PATH]": HOST an IPv4 address or a host name (web_access.h), PORT 1 to
// 65535, PATH printable ASCII without spaces or '#'. Throws tool::UsageError naming what is
// wrong: https, user names and IPv6 addresses are refused as unsupported.
HookUrl parse_hook_url(const std::string& text);

}  // namespace hub
