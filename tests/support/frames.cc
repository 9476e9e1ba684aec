/*
 * Builds test pictures as raw bytes, has the wire packer cut them into datagrams, and sends those
 * to loopback. Socket errors become exceptions, so a test stops at the call that failed.
 */
#include "support/frames.h"

#include <stdexcept>

namespace testing_support {
namespace {

void put_word(Frame& frame, std::size_t pixel, std::uint16_t word) {
  // Low byte first: 0xF800 is stored as 00 F8.
  frame[2 * pixel] = static_cast<std::uint8_t>(word & 0xff);
  frame[2 * pixel + 1] = static_cast<std::uint8_t>(word >> 8);
}

}  // namespace

Frame solid_frame(std::uint16_t word) { return halves_frame(word, word); }

Frame halves_frame(std::uint16_t top, std::uint16_t bottom) {
  Frame frame(wire::FRAME_BYTES);
  // At two bytes a pixel, a quarter of the byte count is half of the pixels.
  const std::size_t half = wire::FRAME_BYTES / 4;  // pixels in 60 rows
  for (std::size_t pixel = 0; pixel < wire::FRAME_BYTES / 2; ++pixel)
    put_word(frame, pixel, pixel < half ? top : bottom);
  return frame;
}

// Neighbours differ by 7, or by 8 where i / 251 steps: with seed 7, bytes 250 and 251 are 221 and
// 229. That term also tells apart bytes 256 apart, where i * 7 repeats.
Frame numbered_frame(std::uint8_t seed) {
  Frame frame(wire::FRAME_BYTES);
  for (std::size_t i = 0; i < frame.size(); ++i)
    frame[i] = static_cast<std::uint8_t>(i * 7 + i / 251 + seed);
  return frame;
}

std::vector<Datagram> slices(const Frame& frame, const wire::PackOptions& options) {
  wire::PackedFrame packed;
  packed.pack(frame.data(), options);
  std::vector<Datagram> result;
  // Copied, because the packer's buffers end with this function.
  for (int i = 0; i < wire::SLICE_COUNT; ++i)
    result.emplace_back(packed.data(i), packed.data(i) + packed.length(i));
  return result;
}

LoopbackSender::LoopbackSender() {
  if (net::SysError error = socket_.open())
    throw std::runtime_error(std::string(error.call) + " failed");
}

// Delegating opens the socket before the bind.
LoopbackSender::LoopbackSender(net::Endpoint from, std::uint16_t to_port) : LoopbackSender() {
  to_port_ = to_port;
  if (net::SysError error = socket_.bind(from))
    throw std::runtime_error(std::string(error.call) + " failed: " + net::error_text(error.code));
}

std::uint16_t LoopbackSender::port() const {
  net::Endpoint local;
  if (net::SysError error = socket_.local_endpoint(local))
    throw std::runtime_error(std::string(error.call) + " failed");
  return local.port;
}

void LoopbackSender::send(const Datagram& datagram) {
  if (net::SysError error =
          socket_.send_to(datagram.data(), datagram.size(), {net::kLoopbackAddress, to_port_}))
    throw std::runtime_error(std::string(error.call) + " failed");
}

void LoopbackSender::send_all(const std::vector<Datagram>& datagrams) {
  for (const auto& d : datagrams) send(d);
}

}  // namespace testing_support
