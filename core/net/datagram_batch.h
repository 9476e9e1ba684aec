// Batched receipt of datagrams: one system call takes every datagram already waiting on a socket
// (up to the batch's capacity), instead of one call per datagram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "net/socket.h"

namespace net {

class DatagramBatch {
 public:
  // Room for `capacity` datagrams (at least 1) of `datagram_capacity` bytes each.
  DatagramBatch(std::size_t capacity, std::size_t datagram_capacity);
  ~DatagramBatch();
  DatagramBatch(const DatagramBatch&) = delete;
  DatagramBatch& operator=(const DatagramBatch&) = delete;

  // Blocks until at least one datagram arrives, then also takes those already waiting, up to the
  // capacity, without waiting for more. Each datagram is reported as UdpSocket::receive reports
  // one: its full length, truncated when it did not fit, its arrival time and drop count.
  // Interrupted waits are resumed. Where the platform has no batched receive, each call takes
  // exactly one datagram. On failure the batch is empty.
  SysError receive(UdpSocket& socket) noexcept;

  std::size_t size() const noexcept { return size_; }
  // The kept bytes of datagram `i` (< size()): min(length, datagram_capacity) of them.
  const std::uint8_t* data(std::size_t i) const noexcept { return &storage_[i * stride_]; }
  const Received& received(std::size_t i) const noexcept { return received_[i]; }

 private:
  std::size_t stride_;
  std::size_t size_ = 0;
  std::vector<std::uint8_t> storage_;
  std::vector<Received> received_;
#ifndef _WIN32
  // The system call's message headers, kept across calls.
  struct Messages;
  std::unique_ptr<Messages> messages_;
#endif
};

}  // namespace net
