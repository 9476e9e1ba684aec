/*
 * Decides from header text alone whether a request's Host and a WebSocket's Origin belong to the
 * hub. check_host() and origin_allowed() both cut the host out of an authority with host_of() and
 * compare names through same_name(). Neither keeps any state; the configured names come in with
 * each call.
 */
#include "hub/access/web_access.h"

#include <boost/asio/ip/address_v6.hpp>

#include "common/ipv4_text.h"

namespace hub {
namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool digit(char c) { return c >= '0' && c <= '9'; }

// Equal without case and without one trailing dot on either.
bool same_name(std::string_view a, std::string_view b) {
  if (!a.empty() && a.back() == '.') a.remove_suffix(1);
  if (!b.empty() && b.back() == '.') b.remove_suffix(1);
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// An authority "HOST" or "HOST:PORT" split into HOST (brackets kept) and whether what follows
// it is a well-formed port (1 to 5 digits) or nothing.
std::optional<std::string_view> host_of(std::string_view authority) {
  // Becomes the index just past the host. For "[::1]:8080" it is 5, after the bracket, because the
  // colons inside are not the port's.
  std::size_t end;
  if (!authority.empty() && authority.front() == '[') {
    end = authority.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    ++end;
  } else {
    end = authority.find(':');
    if (end == std::string_view::npos) end = authority.size();
  }
  const std::string_view port = authority.substr(end);
  if (!port.empty()) {
    // The size includes the colon, so "hub:" with no digits is refused.
    if (port.size() < 2 || port.size() > 6 || port[0] != ':') return std::nullopt;
    for (const char c : port.substr(1))
      if (!digit(c)) return std::nullopt;
  }
  // Refuses an authority without a host, such as ":8080".
  if (end == 0) return std::nullopt;
  return authority.substr(0, end);
}

bool ip_literal(std::string_view host) {
  if (tool::parse_ipv4(host)) return true;
  if (host.size() < 2 || host.front() != '[' || host.back() != ']') return false;
  boost::system::error_code error;
  // The brackets are cut off for the parser, and with the error_code overload bad text is reported
  // in `error` instead of thrown.
  boost::asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), error);
  return !error;
}

bool one_of(std::string_view host, const std::vector<std::string>& host_names) {
  for (const std::string& name : host_names)
    if (same_name(host, name)) return true;
  return false;
}

}  // namespace

bool valid_host_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  bool last_all_digits = true;
  std::size_t label = 0;  // length of the label so far
  // Runs one step past the end, so that the last label is checked like those before a dot.
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      // An empty label is tested first, which also keeps name[i - 1] from being read at i = 0.
      if (label == 0 || label > 63 || name[i - 1] == '-') return false;
      label = 0;
      continue;
    }
    const char c = name[i];
    const bool letter = lower(c) >= 'a' && lower(c) <= 'z';
    if (!letter && !digit(c) && !(c == '-' && label > 0)) return false;
    // Starts afresh with each label, so the value left at the end is the last label's: "42.cam"
    // passes, "cam.42" does not.
    if (label == 0) last_all_digits = true;
    last_all_digits = last_all_digits && digit(c);
    ++label;
  }
  return !last_all_digits;
}

HostVerdict check_host(std::optional<std::string_view> host, bool http11,
                       const std::vector<std::string>& host_names) {
  // An empty Host counts as none, but a malformed one is refused below for HTTP/1.0 too.
  if (!host || host->empty()) return http11 ? HostVerdict::kMissing : HostVerdict::kAllowed;
  const auto name = host_of(*host);
  if (!name) return HostVerdict::kMissing;
  if (ip_literal(*name) || same_name(*name, "localhost") || one_of(*name, host_names))
    return HostVerdict::kAllowed;
  return HostVerdict::kForeign;
}

bool origin_allowed(std::optional<std::string_view> origin, std::string_view host,
                    const std::vector<std::string>& host_names) {
  if (!origin) return true;
  std::string_view authority = *origin;
  bool scheme = false;
  for (const std::string_view prefix : {"http://", "https://"})
    if (authority.size() > prefix.size() && same_name(authority.substr(0, prefix.size()), prefix)) {
      authority.remove_prefix(prefix.size());
      scheme = true;
      break;
    }
  // "null" (a sandboxed or local file page) and every other scheme are no page of the hub.
  if (!scheme) return false;
  const auto origin_host = host_of(authority);
  if (!origin_host) return false;
  return same_name(authority, host) || one_of(*origin_host, host_names);
}

}  // namespace hub
