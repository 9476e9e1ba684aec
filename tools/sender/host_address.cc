/*
 * Asks the system resolver for the IPv4 addresses of a host and returns the first one as a number.
 * The result list belongs to a smart pointer, which frees it on return.
 */
#include "host_address.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>
#include <memory>

#include "common/command_line.h"

namespace sender {

std::uint32_t resolve_ipv4(const std::string& host) {
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  // No AI_ADDRCONFIG: it hides IPv4 on a host whose only IPv4 address is loopback.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int code = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (code != 0 || found == nullptr)
    throw tool::UsageError("cannot resolve host '" + host + "': " +
                           (code != 0 ? std::string("getaddrinfo failed: ") + ::gai_strerror(code)
                                      : "no IPv4 address"));
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, ::freeaddrinfo);
  const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  return ntohl(address->sin_addr.s_addr);
}

}  // namespace sender
