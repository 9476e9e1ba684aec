// stream-sender FPS FRAMES: sends FRAMES frames to 127.0.0.1:2015 at FPS frames per second, each
// as one burst of its datagrams, on a fixed schedule (a late frame is sent at once, without
// shifting the later ones). Prints the frames sent and the rate reached. The end-to-end
// benchmark's stand-in for a real sender.
//
// Every run sends from the same address and port, so that the runs of one benchmark are one
// sender to the viewer: a new port would be a new sender, which the viewer only follows once the
// previous one has been silent for 2 s, dropping its datagrams until then.
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "bench_support.h"
#include "intake/wire_format.h"

namespace {
constexpr std::uint16_t kSourcePort = 2016;
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FPS FRAMES\n", argv[0]);
    return 2;
  }
  const double fps = std::atof(argv[1]);
  const long frames = std::atol(argv[2]);
  if (fps <= 0 || frames < 0) return 2;

  sender::PackedFrame packed[2];
  for (unsigned i = 0; i < 2; ++i) packed[i].pack(bench::sample_frame(i).data(), {});
  net::UdpSocket socket;
  bench::check(socket.open());
  bench::check(socket.bind({net::kLoopbackAddress, kSourcePort}));
  const net::Endpoint to{net::kLoopbackAddress, wire::RECEIVE_PORT};

  const auto period_ns = static_cast<long long>(1e9 / fps);
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  const long long start_ns = start.tv_sec * 1000000000LL + start.tv_nsec;
  for (long i = 0; i < frames; ++i) {
    const long long due = start_ns + i * period_ns;
    const timespec at{static_cast<time_t>(due / 1000000000LL),
                      static_cast<long>(due % 1000000000LL)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
    }
    bench::send_frame(socket, packed[i % 2], to);
  }
  timespec end;
  clock_gettime(CLOCK_MONOTONIC, &end);
  const double seconds = static_cast<double>(end.tv_sec - start.tv_sec) +
                         static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
  std::printf("%ld frames in %.3f s (%.1f fps)\n", frames, seconds,
              frames > 1 ? static_cast<double>(frames - 1) / seconds : 0.0);
}
