// The IPv4 addresses of this machine's interfaces that are up: where a camera on the network
// sends to reach the hub, for the page to say when no camera appears.
#pragma once

#include <string>
#include <vector>

namespace hub {

// Dotted addresses, those other machines can reach first and loopback last, each once; empty
// when the system's query fails (the page then names the address the browser reached the hub
// by).
std::vector<std::string> local_ipv4_addresses();

}  // namespace hub
