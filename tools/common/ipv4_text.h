// IPv4 addresses as users type them on command lines: "127.0.0.2", "127.0.0.2:5000".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "net/socket_types.h"

namespace tool {

// A dotted address of four decimal numbers 0-255 ("10.0.0.7"), in host byte order; none for
// anything else (names, shortened forms such as "10.7", leading zeros, which some read as octal,
// hexadecimal parts, spaces).
std::optional<std::uint32_t> parse_ipv4(std::string_view text);

// The address `text` stands for in any form that inet_aton, and the programs that read addresses
// with it, take: "10.0.0.5", but also "10.5" (10.0.0.5), "012.0.0.5" (octal: 10.0.0.5),
// "0x0a000005" and a bare number such as "42" (0.0.0.42). For text that must never be taken for
// an address, such as a name.
std::optional<std::uint32_t> parse_ipv4_any_form(std::string_view text);

// "ADDR" or "ADDR:PORT" with PORT 1-65535 (no leading zeros); without a port the endpoint's port is
// 0 (the system chooses one when a socket is bound to it).
std::optional<net::Endpoint> parse_ipv4_endpoint(std::string_view text);

}  // namespace tool
