// A client of frame-hub's /live on 127.0.0.1, as the page is, for the benchmarks that read it
// (hub-live-rate, hub-live-page).
#pragma once

#include <chrono>
#include <cstdint>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace live_bench {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;
using LiveSocket = websocket::stream<boost::asio::ip::tcp::socket>;

struct Rate {
  double bits_per_second = 0;
  double messages_per_second = 0;
};

// Past its upgrade to /live on 127.0.0.1:`port`.
inline void open_live(LiveSocket& ws, unsigned short port) {
  ws.next_layer().connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
  ws.handshake("127.0.0.1", "/live");
}

// Reads every message until `end`, `seconds` from the start; the binary ones count.
inline Rate read_until(LiveSocket& ws, Clock::time_point end, double seconds) {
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
// The same over the next `seconds`.
inline Rate read_for(LiveSocket& ws, double seconds) {
  return read_until(ws,
                    Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(seconds)),
                    seconds);
}

}  // namespace live_bench
