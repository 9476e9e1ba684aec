// mjpeg-clients SERVER PATH N PARTS_FILE CONNECTED_FILE: N clients of an MJPEG server, all
// reading as fast as the server sends, in one thread (epoll), so that the server's cost per
// client can be measured. SERVER is ADDR:PORT; PATH is the stream's path for an HTTP server, "-"
// for a bare TCP stream (tcpserversink). The parts received by all clients together and the
// clients that have received their first byte are kept as running counts in PARTS_FILE and
// CONNECTED_FILE (see bench::CountFile) for the script that watches. SIGTERM or SIGINT ends it; it
// then prints the fewest and most parts one client received and how many streams the server ended.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "multipart_reader.h"
#include "stream_client.h"

namespace {

volatile std::sig_atomic_t stop = 0;

struct Client {
  int fd = -1;
  bool connected = false;
  bool ended = false;
  bench::MultipartReader reader;
  bool receiving = false;
};

// At most this many clients wait for their first byte at once. A server's queue of connections
// not yet accepted is short (tcpserversink's holds 5); past it the kernel lets a client believe it
// is connected while the server only learns of it at a retry, seconds later.
constexpr std::size_t kConnecting = 4;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s SERVER_ADDR:PORT PATH|- N PARTS_FILE CONNECTED_FILE\n",
                 argv[0]);
    return 2;
  }
  const net::Endpoint server = bench::endpoint_argument(argv[1]);
  const std::string request = bench::stream_request(std::string(argv[2]) == "-" ? "" : argv[2]);
  const int count = std::atoi(argv[3]);
  if (count <= 0) {
    std::fprintf(stderr, "N must be above 0\n");
    return 2;
  }
  bench::CountFile parts_file(argv[4]), connected_file(argv[5]);
  std::signal(SIGTERM, [](int) { stop = 1; });
  std::signal(SIGINT, [](int) { stop = 1; });
  std::signal(SIGPIPE, SIG_IGN);

  const int poller = ::epoll_create1(0);
  if (poller < 0) bench::die("epoll_create1");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(server.address);
  address.sin_port = htons(server.port);

  std::vector<Client> clients(static_cast<std::size_t>(count));
  std::size_t started = 0, connecting = 0;
  auto start_more = [&] {
    for (; started < clients.size() && connecting < kConnecting; ++started, ++connecting) {
      Client& c = clients[started];
      c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (c.fd < 0) bench::die("socket");
      if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
          errno != EINPROGRESS)
        bench::die("connect");
      epoll_event e{};
      e.events = EPOLLOUT;
      e.data.u64 = started;
      if (::epoll_ctl(poller, EPOLL_CTL_ADD, c.fd, &e) != 0) bench::die("epoll_ctl");
    }
  };
  start_more();

  std::vector<epoll_event> events(256);
  std::vector<char> buffer(1 << 16);
  std::size_t ended = 0;
  while (!stop) {
    const int n = ::epoll_wait(poller, events.data(), static_cast<int>(events.size()), 100);
    if (n < 0 && errno != EINTR) bench::die("epoll_wait");
    for (int i = 0; i < n; ++i) {
      Client& c = clients[events[static_cast<std::size_t>(i)].data.u64];
      if (c.ended) continue;
      if (!c.connected) {
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
          errno = error;
          bench::die("connect");
        }
        if (!request.empty() && ::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                                    static_cast<ssize_t>(request.size()))
          bench::die("send");
        c.connected = true;
        epoll_event e = events[static_cast<std::size_t>(i)];
        e.events = EPOLLIN;
        if (::epoll_ctl(poller, EPOLL_CTL_MOD, c.fd, &e) != 0) bench::die("epoll_ctl");
        continue;
      }
      const auto at = bench::MultipartReader::Clock::now();
      for (;;) {
        const ssize_t got = ::recv(c.fd, buffer.data(), buffer.size(), 0);
        if (got > 0) {
          if (!c.receiving) {
            c.receiving = true;
            --connecting;
            connected_file.add(1);
            start_more();
          }
          const std::uint64_t before = c.reader.parts();
          c.reader.feed(buffer.data(), static_cast<std::size_t>(got), at);
          parts_file.add(c.reader.parts() - before);
          continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (got < 0 && errno == EINTR) continue;
        c.ended = true;  // closed by the server, or reset
        ++ended;
        ::epoll_ctl(poller, EPOLL_CTL_DEL, c.fd, nullptr);
        if (!c.receiving) {
          --connecting;
          start_more();
        }
        break;
      }
    }
  }
  std::uint64_t fewest = UINT64_MAX, most = 0;
  for (const Client& c : clients) {
    fewest = std::min(fewest, c.reader.parts());
    most = std::max(most, c.reader.parts());
  }
  std::printf("clients %d fewest_parts %llu most_parts %llu ended_by_server %zu\n", count,
              static_cast<unsigned long long>(fewest), static_cast<unsigned long long>(most),
              ended);
  return 0;
}
