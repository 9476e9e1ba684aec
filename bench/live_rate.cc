// hub-live-rate HTTP_PORT CAMERA SECONDS: what a live page is sent of one camera in each form.
// A WebSocket client of frame-hub's /live on 127.0.0.1 asks for CAMERA raw, then in H.264 (as the
// page does, "watch ID=FORM"), and after 2 s to settle counts the bytes of the camera's messages
// over SECONDS: prints each form's bit rate and messages a second, and their ratio.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

struct Rate {
  double bits_per_second = 0;
  double messages_per_second = 0;
};

// Reads every message until `end`; the binary ones count.
Rate read_until(websocket::stream<boost::asio::ip::tcp::socket>& ws, Clock::time_point end,
                double seconds) {
  std::uint64_t bytes = 0, messages = 0;
  while (Clock::now() < end) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    if (ws.got_text()) continue;
    bytes += buffer.size();
    ++messages;
  }
  return {static_cast<double>(bytes) * 8 / seconds, static_cast<double>(messages) / seconds};
}

Rate measure(websocket::stream<boost::asio::ip::tcp::socket>& ws, const std::string& camera,
             const char* form, double seconds) {
  ws.write(boost::asio::buffer("watch " + camera + "=" + form));
  read_until(ws, Clock::now() + std::chrono::seconds(2), 2);
  return read_until(ws,
                    Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(seconds)),
                    seconds);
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
  websocket::stream<boost::asio::ip::tcp::socket> ws(io);
  ws.next_layer().connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
  ws.handshake("127.0.0.1", "/live");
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
