/*
 * Gives the benchmark programs repeatable frames, a loopback socket pair and a running counter,
 * and ends the process on a failed system call. The counter lives in a shared file mapping, so
 * counting costs a memory store and no system call.
 */
#include "bench_support.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "wire/wire_format.h"

namespace bench {

std::vector<std::uint8_t> sample_frame(unsigned seed) {
  std::vector<std::uint8_t> frame(wire::FRAME_BYTES);
  // The i / 251 term keeps the pattern from repeating every 256 bytes: with seed 1, byte 0 is 1
  // but byte 256 is 1792 + 1 + 1 = 1794, stored as 2.
  for (std::size_t i = 0; i < frame.size(); ++i)
    frame[i] = static_cast<std::uint8_t>(i * 7 + i / 251 + seed);
  return frame;
}

void check(net::SysError error) {
  if (!error) return;
  std::fprintf(stderr, "%s failed: %s\n", error.call, net::error_text(error.code).c_str());
  std::exit(1);
}

void die(const char* call) {
  std::fprintf(stderr, "%s failed: %s\n", call, std::strerror(errno));
  std::exit(1);
}

void send_frame(net::UdpSocket& socket, const wire::PackedFrame& frame, net::Endpoint to) {
  for (int i = 0; i < wire::SLICE_COUNT; ++i)
    check(socket.send_to(frame.data(i), frame.length(i), to));
}

LoopbackLink::LoopbackLink() {
  check(receiver.open());
  int granted = 0;
  check(receiver.request_receive_buffer(wire::RECEIVE_BUFFER_BYTES, granted));
  check(receiver.bind({net::kLoopbackAddress, 0}));
  // Must follow bind: port 0 becomes a real port only there, and the sender needs that port.
  check(receiver.local_endpoint(to));
  check(sender.open());
}

CountFile::CountFile(const char* path) {
  if (path == nullptr) return;
  const int fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
  // The file needs its full size before it is mapped, since touching a mapping of an empty file
  // raises SIGBUS.
  if (fd < 0 || ::ftruncate(fd, sizeof *value_) != 0) {
    std::perror(path);
    std::exit(1);
  }
  void* map = ::mmap(nullptr, sizeof *value_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) {
    std::perror("mmap");
    std::exit(1);
  }
  value_ = static_cast<std::uint64_t*>(map);
}

void CountFile::add(std::uint64_t n) noexcept {
  // One writer; the aligned store is atomic, so a reader never sees a torn value.
  if (value_) __atomic_store_n(value_, *value_ + n, __ATOMIC_RELAXED);
}

}  // namespace bench
