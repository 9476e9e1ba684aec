// Which Host and Origin a request to the web server may carry: pure, so that every case is
// tested without sockets.
//
// A browser sends a page's requests with the Host it was pointed at, and a WebSocket's upgrade
// with the Origin of the page that opens it. Accepting only the hub's own names refuses a page
// that reached the hub through a name of its own (DNS rebinding), and accepting only the hub's
// own origin refuses a page of another site that opens /live (browsers apply no same-origin rule
// to WebSockets). Tools that send no Origin are not browsers running someone's page.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hub {

// A host name as --host-name takes it: labels of 1 to 63 letters, digits and '-' (not first or
// last) joined by '.', 253 characters at most, and a last label that is not all digits (so not an
// IPv4 address, which is accepted anyway). One trailing '.' is allowed.
bool valid_host_name(std::string_view name);

enum class HostVerdict {
  kAllowed,
  kMissing,  // an HTTP/1.1 request without a Host, or with an empty or malformed one: 400
  kForeign,  // a name the hub was not told it has: 421
};

// `host`: the Host header's value ("127.0.0.1:8080", "[::1]:8080", "localhost", "hub.lan"), or
// none. Allowed: an IPv4 literal, an IPv6 literal in brackets, "localhost", or one of
// `host_names` (compared without case and trailing dot), each with an optional port. HTTP/1.0
// may leave the Host out.
HostVerdict check_host(std::optional<std::string_view> host, bool http11,
                       const std::vector<std::string>& host_names);

// Whether a WebSocket upgrade with this Origin (none: not a browser) comes from the hub's own
// page: an origin "http://AUTHORITY" or "https://AUTHORITY" whose AUTHORITY is the request's
// `host` (the page was loaded from the address the upgrade goes to; https for a TLS proxy that
// passes the Host on), or whose host is one of `host_names` (a proxy that rewrites the Host).
bool origin_allowed(std::optional<std::string_view> origin, std::string_view host,
                    const std::vector<std::string>& host_names);

}  // namespace hub
