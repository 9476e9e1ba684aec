#include "hub/notify/hook_url.h"

#include <cctype>

#include "common/ipv4_text.h"
#include "common/tool_error.h"
#include "hub/access/web_access.h"

namespace hub {

HookUrl parse_hook_url(const std::string& text) {
  const auto refuse = [&text](const std::string& why) {
    return tool::UsageError("--on-event: \"" + text + "\" " + why);
  };
  // The scheme, whatever its case.
  std::string lower = text.substr(0, 8);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string scheme = "http://";
  if (lower.rfind("https://", 0) == 0)
    throw refuse(
        "is HTTPS, which the hub does not speak: give an http:// URL (a TLS proxy on the "
        "receiver's side can take plain HTTP)");
  if (lower.rfind(scheme, 0) != 0) throw refuse("is not an http://HOST[:PORT]/PATH URL");
  HookUrl url;
  url.text = text;
  const auto path = text.find('/', scheme.size());
  const std::string authority = text.substr(scheme.size(), path - scheme.size());
  if (path != std::string::npos) url.target = text.substr(path);
  if (authority.find('@') != std::string::npos)
    throw refuse("carries a user name, which the hub does not send");
  if (!authority.empty() && authority[0] == '[')
    throw refuse("names an IPv6 address, which the hub does not reach: give an IPv4 address");
  const auto colon = authority.find(':');
  url.host = authority.substr(0, colon);
  if (!tool::parse_ipv4(url.host) && !valid_host_name(url.host))
    throw refuse("has no host the hub can reach (an IPv4 address or a host name)");
  if (colon != std::string::npos) {
    const std::string port = authority.substr(colon + 1);
    long value = 0;
    for (const char c : port) {
      if (c < '0' || c > '9' || value > 65535) {
        value = 0;
        break;
      }
      value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) throw refuse("has no port from 1 to 65535 after the ':'");
    url.port = static_cast<std::uint16_t>(value);
  }
  for (const char c : url.target)
    if (c <= ' ' || c > '~' || c == '#')
      throw refuse("has a path with a space, a '#' or a character outside printable ASCII");
  return url;
}

}  // namespace hub
