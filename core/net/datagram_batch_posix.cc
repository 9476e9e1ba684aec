// The POSIX batched receive: recvmmsg.
#include <sys/socket.h>

#include <cerrno>

#include "net/arrival_reports.h"
#include "net/datagram_batch.h"
#include "net/socket_address.h"

namespace net {

// recvmmsg takes an array of message headers; each points at its own address, buffer and room
// for the arrival reports.
struct DatagramBatch::Messages {
  explicit Messages(std::size_t count)
      : headers(count), addresses(count), vectors(count), controls(count) {}
  std::vector<mmsghdr> headers;
  std::vector<sockaddr_in> addresses;
  std::vector<iovec> vectors;
  std::vector<ArrivalControl> controls;
};

DatagramBatch::DatagramBatch(std::size_t capacity, std::size_t datagram_capacity)
    : stride_(datagram_capacity),
      storage_(datagram_capacity * (capacity ? capacity : 1)),
      received_(capacity ? capacity : 1),
      messages_(std::make_unique<Messages>(received_.size())) {
  for (std::size_t i = 0; i < received_.size(); ++i) {
    messages_->vectors[i] = iovec{&storage_[i * stride_], stride_};
    msghdr& header = messages_->headers[i].msg_hdr;
    header = msghdr{};
    header.msg_name = &messages_->addresses[i];
    header.msg_iov = &messages_->vectors[i];
    header.msg_iovlen = 1;
  }
}

SysError DatagramBatch::receive(UdpSocket& socket) noexcept {
  size_ = 0;
  std::vector<mmsghdr>& headers = messages_->headers;
  // The kernel rewrites the address and control lengths of every message it fills.
  for (std::size_t i = 0; i < headers.size(); ++i) {
    headers[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    attach(headers[i].msg_hdr, messages_->controls[i]);
  }
  int n;
  // MSG_WAITFORONE: block for the first datagram only. MSG_TRUNC: each message's length is the
  // datagram's real length even when it did not fit, and its flags carry MSG_TRUNC then.
  do {
    n = ::recvmmsg(socket.native_handle(), headers.data(), static_cast<unsigned>(headers.size()),
                   MSG_WAITFORONE | MSG_TRUNC, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return SysError{"recvmmsg", errno};
  const ClockReading read = ClockReading::now();
  size_ = static_cast<std::size_t>(n);
  for (std::size_t i = 0; i < size_; ++i) {
    received_[i] = Received{headers[i].msg_len, (headers[i].msg_hdr.msg_flags & MSG_TRUNC) != 0,
                            from_sockaddr(messages_->addresses[i])};
    read_arrival_reports(headers[i].msg_hdr, read, socket.arrivals_, received_[i]);
  }
  // Fewer than asked for: the queue was empty when the call returned.
  if (size_ < headers.size()) socket.arrivals_.emptied(read);
  return {};
}

DatagramBatch::~DatagramBatch() = default;

}  // namespace net
