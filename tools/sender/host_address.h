// The receiver's address from what the user typed.
#pragma once

#include <cstdint>
#include <string>

namespace sender {

// The first IPv4 address of `host` (a name or a dotted address), in host byte order. Throws
// UsageError naming the host when it has none. The socket layer must have been started.
std::uint32_t resolve_ipv4(const std::string& host);

}  // namespace sender
