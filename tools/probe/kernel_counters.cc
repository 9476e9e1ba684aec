/*
 * Three independent readers of the system's network state. The UDP counters and the port drops
 * report a source they cannot read as nothing, while the address list throws. Only the drop count
 * keeps state between calls: its first successful look sets the baselines for later ones.
 */
#include "probe/kernel_counters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "common/tool_error.h"
#include "common/udp_table.h"

namespace probe {

std::optional<UdpCounters> read_udp_counters() {
  // Two lines start with "Udp:": the field names, then their values.
  std::ifstream snmp("/proc/net/snmp");
  std::string line, names;
  while (std::getline(snmp, line)) {
    // The colon keeps out the UdpLite: lines, which share the first three letters.
    if (line.compare(0, 4, "Udp:") != 0) continue;
    if (names.empty()) {
      names = line;
      continue;
    }
    std::istringstream name_words(names), value_words(line);
    std::string name, value;
    UdpCounters counters;
    name_words >> name;
    value_words >> value;
    while (name_words >> name && value_words >> value) {
      const std::uint64_t n = std::stoull(value);
      if (name == "InDatagrams") counters.in_datagrams = n;
      if (name == "NoPorts") counters.no_ports = n;
      if (name == "InErrors") counters.in_errors = n;
    }
    return counters;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> PortDrops::update() {
  const auto sockets = tool::udp_sockets_on(port_);
  // A failed look changes nothing: baselines and queued() stay, and if the first look fails, the
  // next one sets the baselines.
  if (!sockets) return std::nullopt;
  std::uint64_t queued = 0;
  for (const tool::UdpSocketRow& socket : *sockets) {
    queued += socket.queued;
    // Inserts only when the inode is new, so a baseline survives later looks. A socket first seen
    // with 5 drops and later with 8 adds 3; one that appears later with 2 adds 2.
    auto [entry, added] =
        sockets_.try_emplace(socket.inode, Socket{looked_ ? 0 : socket.drops, socket.drops});
    (void)added;
    entry->second.last = socket.drops;
  }
  looked_ = true;
  queued_ = queued;
  std::uint64_t total = 0;
  for (const auto& [inode, socket] : sockets_) total += socket.last - socket.first;
  return total;
}

std::vector<std::string> local_ipv4_addresses(const std::string& interface) {
  std::vector<std::string> result;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) throw tool::SystemError(net::SysError{"getifaddrs", errno});
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    // An entry may carry no address, so the pointer is tested before the family.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !(a->ifa_flags & IFF_UP)) continue;
    if (!interface.empty() && interface != a->ifa_name) continue;
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text,
              sizeof text);
    result.push_back(std::string(text) + " (" + a->ifa_name + ")");
  }
  freeifaddrs(list);
  return result;
}

}  // namespace probe
