// mjpeg-latency SERVER PATH FRAMES: the latency of an MJPEG server, from a frame's last datagram
// handed to the kernel to the first byte of its part on a client socket.
//
// It is the camera (a socket bound to 127.0.0.2, sending to 127.0.0.1:2015) and the client (one
// TCP connection to SERVER, ADDR:PORT, with a GET of PATH; PATH "-" for a bare TCP stream such as
// tcpserversink's). It sends FRAMES frames of a moving gradient at 30 fps, each once the part of
// the previous one has arrived whole, and prints the median, 90th percentile, lowest and highest
// latency in microseconds, and how many frames got no part within a second.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "multipart_reader.h"
#include "stream_client.h"
#include "wire/wire_format.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr net::Endpoint kCamera{0x7f000002, 0};  // 127.0.0.2
constexpr net::Endpoint kPort{net::kLoopbackAddress, wire::RECEIVE_PORT};
constexpr auto kPeriod = std::chrono::microseconds(33333);

// A smooth picture, as a camera's are (a frame of noise would make JPEG's work unlike any real
// stream's), shifted by `step` so that every frame differs.
std::vector<std::uint8_t> gradient(unsigned step) {
  std::vector<std::uint8_t> frame(wire::FRAME_BYTES);
  for (int y = 0; y < wire::FRAME_ROWS; ++y)
    for (int x = 0; x < wire::FRAME_COLS; ++x) {
      const unsigned word = ((static_cast<unsigned>(x) + step) / 5 % 32) << 11 |
                            (static_cast<unsigned>(y) / 2 % 64) << 5 |
                            ((static_cast<unsigned>(x + y) + step) / 9 % 32);
      const std::size_t at = 2 * static_cast<std::size_t>(y * wire::FRAME_COLS + x);
      frame[at] = static_cast<std::uint8_t>(word);
      frame[at + 1] = static_cast<std::uint8_t>(word >> 8);
    }
  return frame;
}

void send_frame(net::UdpSocket& camera, unsigned step, Clock::time_point& last_handed) {
  wire::PackedFrame packed;
  packed.pack(gradient(step).data(), {});
  for (int i = 0; i < wire::FULL_SLICE_COUNT; ++i)
    bench::check(camera.send_to(packed.data(i), packed.length(i), kPort));
  last_handed = Clock::now();
  bench::check(camera.send_to(packed.data(wire::FULL_SLICE_COUNT),
                              packed.length(wire::FULL_SLICE_COUNT), kPort));
}

// Reads what the server sends for up to `wait`, or until `done` holds.
template <typename Done>
void read_stream(int fd, bench::MultipartReader& reader, Clock::duration wait, Done done) {
  const auto until = Clock::now() + wait;
  char buffer[65536];
  while (!done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    const auto at = Clock::now();
    if (n <= 0) {
      std::fprintf(stderr, "the server closed the stream\n");
      std::exit(1);
    }
    reader.feed(buffer, static_cast<std::size_t>(n), at);
  }
}

double percentile(std::vector<double> sorted, double p) {
  return sorted[static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s SERVER_ADDR:PORT PATH|- FRAMES\n", argv[0]);
    return 2;
  }
  const net::Endpoint server = bench::endpoint_argument(argv[1]);
  const std::string path = std::string(argv[2]) == "-" ? "" : argv[2];
  const int frames = std::atoi(argv[3]);
  if (frames <= 0) {
    std::fprintf(stderr, "FRAMES must be above 0\n");
    return 2;
  }
  net::UdpSocket camera;
  bench::check(camera.open());
  bench::check(camera.bind(kCamera));

  // A hub knows a camera only once it has sent frames: a few at 30 fps before the client comes.
  Clock::time_point last_handed;
  unsigned step = 0;
  for (; step < 15; ++step) {
    send_frame(camera, step, last_handed);
    std::this_thread::sleep_for(kPeriod);
  }
  const int fd = bench::open_stream(server, path);
  bench::MultipartReader reader;
  // Whatever comes at once (a hub sends a new client the latest frame) is not measured.
  read_stream(fd, reader, 300ms, [] { return false; });
  if (!reader.between_parts()) {
    std::fprintf(stderr, "the stream is not between two parts after its start\n");
    return 1;
  }

  std::vector<double> latency_us;
  int missing = 0;
  auto due = Clock::now();
  for (int i = 0; i < frames; ++i, ++step) {
    due += kPeriod;
    std::this_thread::sleep_until(due);
    const std::uint64_t before = reader.parts();
    send_frame(camera, step, last_handed);
    read_stream(fd, reader, 1s, [&] { return reader.parts() > before; });
    if (reader.parts() == before) {
      ++missing;
      continue;
    }
    latency_us.push_back(
        std::chrono::duration<double, std::micro>(reader.last_part_start() - last_handed).count());
  }
  ::close(fd);
  if (latency_us.empty()) {
    std::fprintf(stderr, "no frame came back\n");
    return 1;
  }
  std::sort(latency_us.begin(), latency_us.end());
  std::printf("median_us %.0f p90_us %.0f min_us %.0f max_us %.0f frames %zu missing %d\n",
              percentile(latency_us, 0.5), percentile(latency_us, 0.9), latency_us.front(),
              latency_us.back(), latency_us.size(), missing);
  return 0;
}
