// hub-live-rate HTTP_PORT CAMERA SECONDS: what a live page is sent of one camera in each form.
// A WebSocket client of frame-hub's /live on 127.0.0.1 asks for CAMERA raw, then in H.264 (as the
// page does, "watch ID=FORM"), and after 2 s to settle counts the bytes of the camera's messages
// over SECONDS: prints each form's bit rate and messages a second, and their ratio.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "live_socket.h"

namespace {

using namespace live_bench;

Rate measure(LiveSocket& ws, const std::string& camera, const char* form, double seconds) {
  ws.write(boost::asio::buffer("watch " + camera + "=" + form));
  read_until(ws, Clock::now() + std::chrono::seconds(2), 2);
  return read_for(ws, seconds);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: hub-live-rate HTTP_PORT CAMERA SECONDS\n");
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const std::string camera = argv[2];
  const double seconds = std::atof(argv[3]);
  boost::asio::io_context io;
  LiveSocket ws(io);
  open_live(ws, port);
  const Rate raw = measure(ws, camera, "raw", seconds);
  const Rate h264 = measure(ws, camera, "h264", seconds);
  std::printf("raw:  %10.1f kbit/s, %5.1f messages/s\n", raw.bits_per_second / 1000,
              raw.messages_per_second);
  std::printf("h264: %10.1f kbit/s, %5.1f messages/s\n", h264.bits_per_second / 1000,
              h264.messages_per_second);
  std::printf("raw / h264: %.0f\n", raw.bits_per_second / h264.bits_per_second);
  ws.close(websocket::close_code::normal);
  return 0;
}
