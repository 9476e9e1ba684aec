/*
 * Turns a command-line address into a connected TCP socket, on which a GET has already gone out if
 * a path was given. A failure ends the program, so callers check no result, but they must close
 * the descriptor.
 */
#include "stream_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench_support.h"
#include "common/ipv4_text.h"

namespace bench {

std::string stream_request(const std::string& path) {
  if (path.empty()) return {};
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

int open_stream(net::Endpoint server, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) die("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Endpoint holds address and port in host byte order; the socket call wants network order.
  address.sin_addr.s_addr = htonl(server.address);
  address.sin_port = htons(server.port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    die("connect");
  const std::string request = stream_request(path);
  // MSG_NOSIGNAL turns a connection closed by the peer into a failed send instead of a fatal
  // SIGPIPE.
  if (!request.empty() && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                              static_cast<ssize_t>(request.size()))
    die("send");
  return fd;
}

net::Endpoint endpoint_argument(const char* text) {
  const auto endpoint = tool::parse_ipv4_endpoint(text);
  // Port 0 is refused even when the text parses, as nothing can be reached there.
  if (!endpoint || endpoint->port == 0) {
    std::fprintf(stderr, "'%s' is not ADDR:PORT\n", text);
    std::exit(2);
  }
  return *endpoint;
}

}  // namespace bench
