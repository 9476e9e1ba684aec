// Winsock has no batched receive: each batch is one datagram.
#include "net/datagram_batch.h"

namespace net {

DatagramBatch::DatagramBatch(std::size_t capacity, std::size_t datagram_capacity)
    : stride_(datagram_capacity),
      storage_(datagram_capacity * (capacity ? capacity : 1)),
      received_(capacity ? capacity : 1) {}

SysError DatagramBatch::receive(UdpSocket& socket) noexcept {
  size_ = 0;
  if (SysError error = socket.receive(storage_.data(), stride_, received_[0])) return error;
  size_ = 1;
  return {};
}

DatagramBatch::~DatagramBatch() = default;

}  // namespace net
