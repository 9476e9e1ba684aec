/*
 * Lists the machine's IPv4 addresses by walking the system's interface list, through
 * GetAdaptersAddresses on Windows and getifaddrs elsewhere. Both branches skip interfaces that are
 * down and entries that are not IPv4, then hand each address to one shared lambda that formats it
 * and files it as reachable or loopback. The two lists are joined at the end.
 */
#include "hub/status/local_addresses.h"

#include <algorithm>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which it needs.
#include <iphlpapi.h>

#include <vector>
#else
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#endif

namespace hub {

std::vector<std::string> local_ipv4_addresses() {
  std::vector<std::string> reachable, loopback;
  const auto keep = [&](const in_addr& address, bool is_loopback) {
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) return;
    auto& to = is_loopback ? loopback : reachable;
    // An address that two interfaces carry stays once, at its first place.
    if (std::find(to.begin(), to.end(), text) == to.end()) to.emplace_back(text);
  };
  // A failed query leaves the list empty: the page has a way to say where to send without it.
#ifdef _WIN32
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  // Starts as an overflow so that the loop runs a first time.
  ULONG result = ERROR_BUFFER_OVERFLOW;
  // The list may grow between asking its size and reading it: a few tries.
  for (int tries = 0; tries < 3 && result == ERROR_BUFFER_OVERFLOW; ++tries) {
    // On overflow the call writes the size it needs into size, which the next try allocates here.
    buffer.resize(size);
    result = GetAdaptersAddresses(
        AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
        nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (result != NO_ERROR) return {};
  for (const IP_ADAPTER_ADDRESSES* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data());
       a != nullptr; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp) continue;
    for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      // The family is checked before the cast to sockaddr_in, which holds for AF_INET alone.
      if (u->Address.lpSockaddr == nullptr || u->Address.lpSockaddr->sa_family != AF_INET) continue;
      keep(reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr)->sin_addr,
           a->IfType == IF_TYPE_SOFTWARE_LOOPBACK);
    }
  }
#else
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr, so that test comes first.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP))
      continue;
    keep(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr,
         (i->ifa_flags & IFF_LOOPBACK) != 0);
  }
  freeifaddrs(list);
#endif
  reachable.insert(reachable.end(), loopback.begin(), loopback.end());
  return reachable;
}

}  // namespace hub
