// Where a tool's datagrams come from: its own socket on the port (socket_source.cc, on every
// system), or on POSIX systems a live capture on an interface (libpcap) or a capture file.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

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
  // Sockets: the bytes of datagrams the system queues for the socket (as Linux reports
  // SO_RCVBUF, twice the size asked for). Nothing for captures and files.
  virtual std::optional<int> receive_buffer() const { return std::nullopt; }
  // Sockets: asks for a receive buffer of `bytes` (never less than it has: SO_RCVBUF, capped at
  // net.core.rmem_max; as root SO_RCVBUFFORCE past it) and returns receive_buffer() then.
  // Throws tool::SystemError when the system refuses the call.
  virtual std::optional<int> grow_receive_buffer(int bytes) {
    (void)bytes;
    return std::nullopt;
  }
};

// Receives on UDP `port` of every local IPv4 address, as the viewer does: only datagrams for
// that port. Throws tool::UsageError when the port cannot be bound (the viewer holds it),
// tool::SystemError when the socket cannot be made.
std::unique_ptr<DatagramSource> open_socket(std::uint16_t port);

#if FRAME_TOOLS_CAPTURE
// Observes every UDP datagram over IPv4 on `interface` passively (libpcap). Throws
// tool::UsageError when the interface does not exist or the process may not capture.
std::unique_ptr<DatagramSource> open_live_capture(const std::string& interface);

// Reads a capture file (pcap or pcapng); throws tool::UsageError as CaptureReader does.
std::unique_ptr<DatagramSource> open_file(const std::string& path);
#endif

}  // namespace capture
