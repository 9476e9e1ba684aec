// Conversions between Endpoint and the system's IPv4 address record, for the socket layer's own
// sources only: it pulls in the platform's socket headers.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include <cstring>

#include "net/socket_types.h"

namespace net {

inline sockaddr_in to_sockaddr(Endpoint endpoint) noexcept {
  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(endpoint.address);
  address.sin_port = htons(endpoint.port);
  return address;
}

inline Endpoint from_sockaddr(const sockaddr_in& address) noexcept {
  return Endpoint{ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
}

}  // namespace net
