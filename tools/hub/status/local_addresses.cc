#include "hub/status/local_addresses.h"

#include <algorithm>

#ifndef _WIN32
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#endif

namespace hub {

std::vector<std::string> local_ipv4_addresses() {
  std::vector<std::string> reachable, loopback;
#ifndef _WIN32
  ifaddrs* list = nullptr;
  // A failed query leaves the list empty: the page has a way to say where to send without it.
  if (getifaddrs(&list) != 0) return {};
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP))
      continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr) continue;
    auto& to = (i->ifa_flags & IFF_LOOPBACK) ? loopback : reachable;
    if (std::find(to.begin(), to.end(), text) == to.end()) to.emplace_back(text);
  }
  freeifaddrs(list);
#endif
  reachable.insert(reachable.end(), loopback.begin(), loopback.end());
  return reachable;
}

}  // namespace hub
