// hub-camera-fleet N SECONDS [FPS] [scene]: N cameras sending in step to 127.0.0.1:2015, the
// worst case for a receiver: every camera's frame at the same moment, FPS times a second (default
// 30).
//
// Camera i sends from its own loopback address, 127.0.(1 + i / 250).(2 + i % 250) (Linux
// loopback answers to all of 127.0.0.0/8), each frame's 39 datagrams in one sendmmsg; all
// cameras' frames go out back to back, then nothing until the next period. Each camera's frame
// differs from the others' and changes every period. Prints the frames sent and how late the
// last period ended, so that a sender that could not keep up is seen.
//
// With `scene`, each camera sends the scripted scene of bench/scene.h instead, camera i's i frames
// behind the first one's (so that no two cameras send the same frame at once, and their events
// come close together but not in the same frame); camera 0's script starts with the first frame.
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "scene.h"
#include "sender/picture.h"
#include "wire/frame_packer.h"
#include "wire/wire_format.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Camera {
  net::UdpSocket socket;
  std::vector<wire::PackedFrame> frames;  // sent in turn
};

void send_packed(const Camera& camera, const wire::PackedFrame& frame) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(net::kLoopbackAddress);
  to.sin_port = htons(wire::RECEIVE_PORT);
  iovec parts[wire::SLICE_COUNT];
  mmsghdr messages[wire::SLICE_COUNT]{};
  for (int i = 0; i < wire::SLICE_COUNT; ++i) {
    parts[i] = {const_cast<std::uint8_t*>(frame.data(i)), frame.length(i)};
    messages[i].msg_hdr.msg_name = &to;
    messages[i].msg_hdr.msg_namelen = sizeof to;
    messages[i].msg_hdr.msg_iov = &parts[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  for (int sent = 0; sent < wire::SLICE_COUNT;) {
    const int n = ::sendmmsg(camera.socket.native_handle(), messages + sent,
                             static_cast<unsigned>(wire::SLICE_COUNT - sent), 0);
    if (n < 0) bench::die("sendmmsg");
    sent += n;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool scene = argc > 3 && std::string(argv[argc - 1]) == "scene";
  const int numbers = scene ? argc - 1 : argc;
  if (numbers < 3 || numbers > 4) {
    std::fprintf(stderr, "usage: %s N SECONDS [FPS] [scene]\n", argv[0]);
    return 2;
  }
  const int count = std::atoi(argv[1]);
  const double seconds = std::atof(argv[2]);
  const double fps = numbers == 4 ? std::atof(argv[3]) : 30.0;
  if (count <= 0 || count > 2500 || seconds <= 0 || fps <= 0) {
    std::fprintf(stderr, "N must be 1 to 2500, SECONDS and FPS above 0\n");
    return 2;
  }
  constexpr int kFramesEach = 4;
  std::vector<Camera> cameras(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    Camera& camera = cameras[static_cast<std::size_t>(i)];
    bench::check(camera.socket.open());
    const std::uint32_t address = 0x7f000000u | static_cast<std::uint32_t>(1 + i / 250) << 8 |
                                  static_cast<std::uint32_t>(2 + i % 250);
    bench::check(camera.socket.bind({address, 0}));
    camera.frames.resize(kFramesEach);
    for (int f = 0; f < kFramesEach; ++f)
      camera.frames[static_cast<std::size_t>(f)].pack(
          bench::sample_frame(static_cast<unsigned>(i * kFramesEach + f)).data(), {});
  }
  const auto period =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / fps));
  const long periods = static_cast<long>(seconds * fps);
  const auto start = Clock::now();
  Clock::duration late{};
  for (long p = 0; p < periods; ++p) {
    const auto due = start + p * period;
    std::this_thread::sleep_until(due);
    for (std::size_t i = 0; i < cameras.size(); ++i) {
      Camera& camera = cameras[i];
      if (scene) {
        const long behind = std::max(0L, p - static_cast<long>(i));
        camera.frames[0].pack(
            sender::to_frame(bench::scene_picture(static_cast<double>(behind) / fps)).data(), {});
        send_packed(camera, camera.frames[0]);
      } else {
        send_packed(camera, camera.frames[static_cast<std::size_t>(p % kFramesEach)]);
      }
    }
    late = std::max(late, Clock::now() - due);
  }
  std::printf("frames %ld latest_burst_ms %.1f\n", periods * count,
              std::chrono::duration<double, std::milli>(late).count());
  return 0;
}
