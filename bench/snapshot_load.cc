// hub-snapshot-load SERVER SECONDS CAMERA...: how long frame-hub's /cameras.json takes while one
// client per CAMERA fetches that camera's snapshot.png in a loop, as fast as the hub answers.
//
// SERVER is ADDR:PORT of the hub's web server; each client and the /cameras.json poller keep
// one connection open (keep-alive). /cameras.json is asked every 20 ms, each once the previous
// answer has arrived whole; the time is from the request's send to the last byte of its answer.
// Prints the median, 95th percentile and highest time in ms, the number of requests, and the
// snapshots per second all clients got.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "stream_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Sends a GET of `path` on a kept-alive connection and reads its whole answer; false when the
// answer is not a 200. Ends the program when the connection fails.
bool fetch(int fd, const std::string& path, std::string& buffer) {
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size()))
    bench::die("send");
  buffer.clear();
  std::size_t head_end = std::string::npos;
  std::size_t length = 0;
  char chunk[65536];
  for (;;) {
    if (head_end == std::string::npos) {
      head_end = buffer.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const std::size_t at = buffer.find("Content-Length: ");
        if (at == std::string::npos || at > head_end) {
          std::fprintf(stderr, "an answer without Content-Length\n");
          std::exit(1);
        }
        length = std::strtoul(buffer.c_str() + at + 16, nullptr, 10);
      }
    }
    if (head_end != std::string::npos && buffer.size() >= head_end + 4 + length) break;
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got < 0) bench::die("recv");
    if (got == 0) {
      std::fprintf(stderr, "the server closed the connection\n");
      std::exit(1);
    }
    buffer.append(chunk, static_cast<std::size_t>(got));
  }
  return buffer.compare(0, 12, "HTTP/1.1 200") == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s SERVER_ADDR:PORT SECONDS CAMERA...\n", argv[0]);
    return 2;
  }
  const net::Endpoint server = bench::endpoint_argument(argv[1]);
  const double seconds = std::atof(argv[2]);
  std::atomic<bool> stop{false};
  std::atomic<long> snapshots{0};
  std::vector<std::thread> clients;
  for (int i = 3; i < argc; ++i)
    clients.emplace_back([&, path = "/camera/" + std::string(argv[i]) + "/snapshot.png"] {
      const int fd = bench::open_stream(server, "");
      std::string buffer;
      while (!stop)
        if (fetch(fd, path, buffer)) ++snapshots;
      ::close(fd);
    });

  const int fd = bench::open_stream(server, "");
  std::string buffer;
  std::vector<double> times_ms;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    const auto sent = Clock::now();
    if (!fetch(fd, "/cameras.json", buffer)) {
      std::fprintf(stderr, "/cameras.json did not answer 200\n");
      return 1;
    }
    times_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    std::this_thread::sleep_until(sent + 20ms);
  }
  stop = true;
  for (auto& client : clients) client.join();
  ::close(fd);

  std::sort(times_ms.begin(), times_ms.end());
  const auto at = [&](double share) {
    return times_ms[std::min(
        times_ms.size() - 1,
        static_cast<std::size_t>(share * static_cast<double>(times_ms.size())))];
  };
  std::printf("median_ms %.2f p95_ms %.2f max_ms %.2f requests %zu snapshots_per_s %.1f\n", at(0.5),
              at(0.95), times_ms.back(), times_ms.size(), static_cast<double>(snapshots) / seconds);
  return 0;
}
