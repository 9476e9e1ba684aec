// IPv4 addresses as users type them on command lines: "127.0.0.2", "127.0.0.2:5000".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "net/socket_types.h"

namespace tool {

// A dotted address of four decimal numbers 0-255 ("10.0.0.7"), in host byte order; none for
// anything else (names, shortened forms such as "10.7", octal or hexadecimal parts, spaces).
std::optional<std::uint32_t> parse_ipv4(std::string_view text);

// "ADDR" or "ADDR:PORT" with PORT 1-65535; without a port the endpoint's port is 0 (the system
// chooses one when a socket is bound to it).
std::optional<net::Endpoint> parse_ipv4_endpoint(std::string_view text);

}  // namespace tool
