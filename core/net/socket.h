// A thin UDP socket layer over POSIX sockets (Winsock 2 on Windows).
//
// Functions report a failed system call as a SysError carrying the call's name and the
// platform's error code (errno, or WSAGetLastError() on Windows); they never print and never
// throw, so each caller decides what a failure means.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/arrival_timeline.h"
#include "net/socket_types.h"

namespace net {

// Brings up the platform's socket layer: WSAStartup 2.2 on Windows, nothing elsewhere.
SysError start_socket_layer() noexcept;

// The platform's last socket error code.
int last_socket_error() noexcept;

// What the platform calls the error `code`, for example "Network is unreachable".
std::string error_text(int code);

// Whether a send that failed with `code` may work again later with nothing changed here: the
// network is down or unreachable, the host is unreachable, a firewall refused the datagram, the
// system is short of buffers. A stream rides these out.
bool is_transient_send_error(int code) noexcept;

// Whether sockets of this system can share a port so that the system spreads the datagrams
// among them (UdpSocket::share_port): POSIX systems, not Windows.
bool can_share_port() noexcept;

// Whether a send that failed with `code` refused that one datagram for what it is (too long for
// the system to send), so that another datagram from the same socket may still go.
bool is_unsendable_datagram(int code) noexcept;

// An owned IPv4 datagram socket: copy is deleted, a move leaves the source closed.
class UdpSocket {
 public:
#ifdef _WIN32
  using Handle = std::uintptr_t;
#else
  using Handle = int;
#endif

  UdpSocket() noexcept = default;
  ~UdpSocket() noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;

  // Creates the socket (AF_INET, SOCK_DGRAM); closes any socket held before. On Linux the
  // socket asks for every datagram's arrival time and drop count (see Received); on Windows it
  // is told not to report ICMP port-unreachable as WSAECONNRESET on receives.
  SysError open() noexcept;
  SysError bind(Endpoint local) noexcept;
  // Before bind(): lets other sockets of the same user that ask the same bind the same address
  // and port (SO_REUSEPORT). The system then gives each datagram to one of them, always the same
  // one for a sender's address and port while the group stays as it is. Where the system cannot
  // (can_share_port() false) it fails, as setsockopt with the system's "not supported".
  SysError share_port() noexcept;
  // The locally bound address, for example the port the system chose for port 0.
  SysError local_endpoint(Endpoint& out) const noexcept;
  // Asks for a kernel receive buffer of `bytes`; `granted` is what the system then reports.
  // Privileged processes get the size even above the system's limit.
  SysError request_receive_buffer(int bytes, int& granted) noexcept;

  // Blocks until one datagram arrives and copies at most `capacity` bytes of it into `buffer`.
  // A datagram longer than `capacity` is reported with `truncated` set and a length above
  // `capacity`, never silently shortened: its full length where the system tells it (POSIX),
  // `capacity` + 1 where it does not (Winsock). Its arrival is placed on the monotonic clock
  // after the datagrams received before it on this socket (see ArrivalTimeline). Interrupted
  // waits are resumed.
  SysError receive(std::uint8_t* buffer, std::size_t capacity, Received& out) noexcept;
  // Waits at most `wait` for a datagram to receive; `readable` says whether one is there. A
  // signal ends the wait early, as a wait with nothing to read (poll on POSIX, WSAPoll on
  // Windows).
  SysError wait_readable(std::chrono::milliseconds wait, bool& readable) noexcept;
  // The same, and the wait also ends when `also` (a POSIX descriptor; -1 for none, the only
  // value Windows takes) is readable, which `also_readable` says. A negative `wait` waits until
  // one of them is.
  SysError wait_readable(std::chrono::milliseconds wait, bool& readable, int also,
                         bool& also_readable) noexcept;

  SysError send_to(const std::uint8_t* data, std::size_t length, Endpoint to) noexcept;
  // Lets send_to reach a broadcast address, which the system otherwise refuses.
  SysError allow_broadcast() noexcept;

  bool is_open() const noexcept { return handle_ != kInvalid; }
  Handle native_handle() const noexcept { return handle_; }
  void close() noexcept;

 private:
  // A batch receives on the socket and places its datagrams on the socket's timeline.
  friend class DatagramBatch;

#ifdef _WIN32
  static constexpr Handle kInvalid = ~Handle{0};
#else
  static constexpr Handle kInvalid = -1;
#endif
  Handle handle_ = kInvalid;
  ArrivalTimeline arrivals_;
};

}  // namespace net
