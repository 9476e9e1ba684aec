// hub-live-page HTTP_PORT SECONDS CAMERA...: a live page that shows every CAMERA raw, as the
// page does for the cameras in view ("watch ID=raw ..."), for the benchmarks that measure what
// the hub spends on a page (scripts/bench.sh hub-load). Reads what comes for SECONDS, then prints
// the frames a second it got and their bit rate.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "live_socket.h"

int main(int argc, char** argv) {
  using namespace live_bench;
  if (argc < 4) {
    std::fprintf(stderr, "usage: hub-live-page HTTP_PORT SECONDS CAMERA...\n");
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const double seconds = std::atof(argv[2]);
  std::string request = "watch";
  for (int i = 3; i < argc; ++i) request += std::string(" ") + argv[i] + "=raw";
  boost::asio::io_context io;
  LiveSocket ws(io);
  open_live(ws, port);
  ws.write(boost::asio::buffer(request));
  const Rate got = read_for(ws, seconds);
  std::printf("%.1f frames/s, %.1f kbit/s\n", got.messages_per_second, got.bits_per_second / 1000);
  ws.close(websocket::close_code::normal);
  return 0;
}
