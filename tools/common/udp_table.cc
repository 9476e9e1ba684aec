#include "common/udp_table.h"

#include <fstream>
#include <sstream>
#include <string>

namespace tool {

std::optional<std::vector<UdpSocketRow>> udp_sockets_on(std::uint16_t port) {
  // Each line after the heading: "sl local rem st tx:rx tr tm->when retrnsmt uid timeout inode
  // ref pointer drops", addresses as hex "0100007F:07DF", queues as hex "00000000:00000340".
  std::ifstream table("/proc/net/udp");
  if (!table) return std::nullopt;
  std::vector<UdpSocketRow> rows;
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream words(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, pointer;
    UdpSocketRow row;
    std::uint64_t references = 0;
    if (!(words >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> row.inode >> references >> pointer >> row.drops))
      continue;
    const auto colon = local.find(':');
    const auto queue_colon = queues.find(':');
    if (colon == std::string::npos || queue_colon == std::string::npos) continue;
    if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
    row.port = port;
    row.queued = std::stoull(queues.substr(queue_colon + 1), nullptr, 16);
    rows.push_back(row);
  }
  return rows;
}

}  // namespace tool
