// frame-viewer-counted COUNT_FILE: the viewer (same start-up, same frame loop) that also counts
// the frames it has shown into COUNT_FILE, so that the end-to-end benchmark can tell frames not
// shown without the viewer printing anything.
#include <cstdio>

#include "bench_support.h"
#include "frame_loop.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s COUNT_FILE\n", argv[0]);
    return 2;
  }
  bench::CountFile shown(argv[1]);
  net::UdpSocket recv_socket = intake::start_receiver();
  viewer::run_frame_loop(recv_socket, [&] { shown.add(1); });
}
