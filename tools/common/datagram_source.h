// Where a tool's datagrams come from: its own socket on the port (socket_source.cc, on every
// system), or on POSIX systems a live capture on an interface (libpcap) or a capture file.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/datagram.h"

namespace capture {

class DatagramSource {
 public:
  enum class Next {
    kDatagram,  // `out` holds the next datagram, valid until the next call
    kIdle,      // nothing arrived within the wait (live sources only)
    kEnd,       // a file ended
    kCut,       // a file ended inside a record: cut() says how
  };
  virtual ~DatagramSource() = default;
  // Live sources wait at most `wait` for a datagram; a signal ends the wait early. A receive or
  // capture that fails throws tool::SystemError.
  virtual Next next(capture::Datagram& out, std::chrono::milliseconds wait) = 0;
  // Whether times come from the clock now (false: from a file).
  virtual bool live() const = 0;
  virtual std::string cut() const { return {}; }
  // Live captures: packets the capture itself lost (its buffer was full), so that its counts
  // fall short of what the interface carried.
  virtual std::optional<std::uint64_t> missed() { return std::nullopt; }
  // Captures: records of UDP over IPv4 whose lengths contradict each other (see decode_udp),
  // left out of every count but this one.
  virtual std::optional<std::uint64_t> damaged() const { return std::nullopt; }
  // Live sources that also end a wait when the process's StopBell rings, so that a caller who
  // stops only with the bell may wait without a limit (a negative `wait`).
  virtual bool wakes_for_stop() const { return false; }
  // Sockets: the bytes of datagrams the system queues for the socket (as Linux reports
  // SO_RCVBUF, twice the size asked for). Nothing for captures and files.
  virtual std::optional<int> receive_buffer() const { return std::nullopt; }
  // Takes what came together: one datagram as next() takes it, then those already received with
  // it (a socket's batch) without waiting for more, into `out`, each valid until the next call.
  // kDatagram with at least one; any other outcome with `out` empty.
  virtual Next next_batch(std::vector<Datagram>& out, std::chrono::milliseconds wait) {
    out.clear();
    Datagram datagram;
    const Next next = this->next(datagram, wait);
    if (next == Next::kDatagram) out.push_back(datagram);
    return next;
  }
};

// Receives on UDP `port` of every local IPv4 address, as the viewer does: only datagrams for
// that port. Throws tool::UsageError when the port cannot be bound (the viewer holds it),
// tool::SystemError when the socket cannot be made.
std::unique_ptr<DatagramSource> open_socket(std::uint16_t port);

// Several sockets on the port that share it, for a receiver with a thread per socket.
struct SharedSockets {
  // How many; more than 1 only where net::can_share_port(). The system gives each sender (its
  // address and port) to one of them, always the same one.
  std::size_t count = 1;
  // Asked for each (SO_RCVBUF; as root SO_RCVBUFFORCE past net.core.rmem_max).
  int receive_buffer = 0;
  // Bytes kept of each datagram; a longer one is told with its full length, as truncated.
  std::size_t kept_bytes = kMaxUdpPayload;
};

// `shared.count` sockets on UDP `port` of every local IPv4 address, each with the receive
// buffer asked for; the datagrams of socket i say i (Datagram::socket). Throws tool::UsageError
// when the port cannot be bound, or when another program's socket shares it already (it would
// take part of the datagrams), tool::SystemError when a socket cannot be made.
std::vector<std::unique_ptr<DatagramSource>> open_sockets(std::uint16_t port,
                                                          const SharedSockets& shared);

#if FRAME_TOOLS_CAPTURE
// Observes every UDP datagram over IPv4 on `interface` passively (libpcap). Throws
// tool::UsageError when the interface does not exist or the process may not capture.
std::unique_ptr<DatagramSource> open_live_capture(const std::string& interface);

// Reads a capture file (pcap or pcapng); throws tool::UsageError as CaptureReader does.
std::unique_ptr<DatagramSource> open_file(const std::string& path);
#endif

}  // namespace capture
