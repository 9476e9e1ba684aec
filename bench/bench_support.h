// Shared pieces of the benchmark programs.
#pragma once

#include <cstdint>
#include <vector>

#include "net/socket.h"
#include "wire/frame_packer.h"

namespace bench {

// A frame whose bytes differ from their neighbours, different for each seed.
std::vector<std::uint8_t> sample_frame(unsigned seed);

// Ends the program with the failed call's name and the system's message when `error` is set.
void check(net::SysError error);

// Ends the program with the name of the call that just failed and the system's message (errno).
[[noreturn]] void die(const char* call);

// Sends every datagram of `frame` to `to`, in order.
void send_frame(net::UdpSocket& socket, const wire::PackedFrame& frame, net::Endpoint to);

// A receiving socket on 127.0.0.1 (port chosen by the system), with the viewer's receive buffer,
// and a socket that sends to it.
struct LoopbackLink {
  LoopbackLink();
  net::UdpSocket receiver;
  net::UdpSocket sender;
  net::Endpoint to;
};

// A 64-bit counter in a file that the benchmark script reads while the program runs.
class CountFile {
 public:
  // Creates or truncates `path`; a null path counts nowhere.
  explicit CountFile(const char* path);
  void add(std::uint64_t n) noexcept;

 private:
  std::uint64_t* value_ = nullptr;
};

}  // namespace bench
