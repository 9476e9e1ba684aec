// The socket layer's POSIX half.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/arrival_reports.h"
#include "net/socket.h"
#include "net/socket_address.h"
#include "net/socket_platform.h"

namespace net {

SysError start_socket_layer() noexcept { return {}; }

int last_socket_error() noexcept { return errno; }

std::string error_text(int code) { return std::strerror(code); }

bool is_transient_send_error(int code) noexcept {
  switch (code) {
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENOBUFS:
    case ENOMEM:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    // A port-unreachable answer to an earlier datagram, reported on a later send.
    case ECONNREFUSED:
    // Netfilter refusing the datagram.
    case EPERM:
      return true;
    default:
      return false;
  }
}

bool is_unsendable_datagram(int code) noexcept { return code == EMSGSIZE; }

bool can_share_port() noexcept {
#ifdef SO_REUSEPORT
  return true;
#else
  return false;
#endif
}

SysError UdpSocket::share_port() noexcept {
#ifdef SO_REUSEPORT
  const int on = 1;
  if (::setsockopt(handle_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
    return failed("setsockopt");
  return {};
#else
  return SysError{"setsockopt", EOPNOTSUPP};
#endif
}

// The switch-over between senders is timed by when datagrams arrived, not by when they were
// read, and is told when the kernel dropped some: every receive reports both.
SysError prepare_socket(UdpSocket::Handle handle) noexcept {
  return request_arrival_reports(handle);
}

void UdpSocket::close() noexcept {
  // The descriptor is released even when close reports EINTR, so it is never retried.
  if (is_open()) ::close(handle_);
  handle_ = kInvalid;
}

SysError UdpSocket::wait_readable(std::chrono::milliseconds wait, bool& readable) noexcept {
  bool also_readable = false;
  return wait_readable(wait, readable, -1, also_readable);
}

SysError UdpSocket::wait_readable(std::chrono::milliseconds wait, bool& readable, int also,
                                  bool& also_readable) noexcept {
  // poll leaves out a negative descriptor.
  pollfd p[2] = {{handle_, POLLIN, 0}, {also, POLLIN, 0}};
  const int ready = ::poll(p, 2, wait.count() < 0 ? -1 : static_cast<int>(wait.count()));
  readable = ready > 0 && p[0].revents != 0;
  also_readable = ready > 0 && also >= 0 && p[1].revents != 0;
  if (ready < 0 && errno != EINTR) return failed("poll");
  return {};
}

SysError UdpSocket::receive(std::uint8_t* buffer, std::size_t capacity, Received& out) noexcept {
  sockaddr_in from;
  iovec vector{buffer, capacity};
  msghdr message{};
  message.msg_name = &from;
  message.msg_namelen = sizeof from;
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  ArrivalControl control;
  attach(message, control);
  ssize_t n;
  // MSG_TRUNC makes the call return the datagram's real length even when it did not fit.
  do {
    n = ::recvmsg(handle_, &message, MSG_TRUNC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return failed("recvmsg");
  out = Received{static_cast<std::size_t>(n), (message.msg_flags & MSG_TRUNC) != 0,
                 from_sockaddr(from)};
  read_arrival_reports(message, ClockReading::now(), arrivals_, out);
  return {};
}

SysError UdpSocket::send_to(const std::uint8_t* data, std::size_t length, Endpoint to) noexcept {
  const sockaddr_in address = to_sockaddr(to);
  ssize_t n;
  do {
    n = ::sendto(handle_, data, length, 0, reinterpret_cast<const sockaddr*>(&address),
                 sizeof address);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return failed("sendto");
  return {};
}

}  // namespace net
