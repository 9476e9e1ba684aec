/*
 * Prepares a datagram's payload for the frame assembler and formats addresses and endpoints as
 * text.
 */
#include "common/datagram.h"

#include <algorithm>

#include "wire/wire_format.h"

namespace capture {

const std::uint8_t* bytes_to_assemble(const Datagram& datagram,
                                      std::vector<std::uint8_t>& scratch) {
  const std::size_t needed = std::min(datagram.length, wire::FULL_SLICE_READ_LIMIT);
  if (datagram.kept >= needed) return datagram.data;
  // Zeroed on each call, so that no bytes of an earlier datagram show through; the returned
  // pointer holds only until scratch changes.
  scratch.assign(needed, 0);
  std::copy(datagram.data, datagram.data + datagram.kept, scratch.begin());
  return scratch.data();
}

std::string address_text(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 0xff) + "." +
         std::to_string(a >> 8 & 0xff) + "." + std::to_string(a & 0xff);
}

std::string to_text(net::Endpoint endpoint) {
  return address_text(endpoint.address) + ":" + std::to_string(endpoint.port);
}

}  // namespace capture
