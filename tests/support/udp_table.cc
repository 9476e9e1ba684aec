/*
 * Scans the kernel's table row by row and takes the queue and drop counts from the first row with
 * the wanted local port.
 */
#include "support/udp_table.h"

#include <fstream>
#include <sstream>
#include <string>

namespace testing_support {

UdpSocketState udp_socket_state(std::uint16_t port) {
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    // sl local_address rem_address st tx_queue:rx_queue ... drops (the last column)
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, field;
    fields >> slot >> local >> remote >> state >> queues;
    // The port is hexadecimal after the colon: 07DF is 2015.
    if (std::stoul(local.substr(local.find(':') + 1), nullptr, 16) != port) continue;
    UdpSocketState found;
    // Of the columns read after this one, only the last value stays in drops.
    found.queued = std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16);
    while (fields >> field) found.drops = std::stoull(field);
    return found;
  }
  return {};
}

}  // namespace testing_support
