// Frames and datagram streams for tests.
#pragma once

#include <cstdint>
#include <vector>

#include "net/socket.h"
#include "wire/frame_packer.h"
#include "wire/wire_format.h"

namespace testing_support {

using Frame = std::vector<std::uint8_t>;  // FRAME_BYTES bytes of RGB565 words, low byte first

Frame solid_frame(std::uint16_t word);
// Rows 0..59 `top`, rows 60..119 `bottom`.
Frame halves_frame(std::uint16_t top, std::uint16_t bottom);
// Every byte different from its neighbours, so that any shift of a payload shows.
Frame numbered_frame(std::uint8_t seed);

using Datagram = std::vector<std::uint8_t>;
// The SLICE_COUNT datagrams of `frame`, as the sender's packer makes them.
std::vector<Datagram> slices(const Frame& frame, const wire::PackOptions& options = {});

// Sends datagrams to the viewer's port on loopback.
class LoopbackSender {
 public:
  LoopbackSender();
  // From `from` (an address of 127.0.0.0/8, host order; port 0: one the system picks), so that
  // one test plays several cameras, to `to_port` on 127.0.0.1.
  explicit LoopbackSender(net::Endpoint from, std::uint16_t to_port = wire::RECEIVE_PORT);
  // The local port the datagrams leave from.
  std::uint16_t port() const;
  void send(const Datagram& datagram);
  void send_all(const std::vector<Datagram>& datagrams);

 private:
  net::UdpSocket socket_;
  std::uint16_t to_port_ = wire::RECEIVE_PORT;
};

}  // namespace testing_support
