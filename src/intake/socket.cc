#include "intake/socket.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
// SIO_UDP_CONNRESET: mswsock.h in MinGW-w64, mstcpip.h in the Windows SDK.
#include <mstcpip.h>
#include <mswsock.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#endif

#include <utility>

#include "intake/socket_address.h"
#ifndef _WIN32
#include "intake/socket_arrival.h"
#endif

namespace net {
namespace {

SysError failed(const char* call) noexcept { return SysError{call, last_socket_error()}; }

}  // namespace

#ifdef _WIN32

SysError start_socket_layer() noexcept {
  WSADATA wsa;
  // WSAStartup returns its error code itself: WSAGetLastError is not usable before the layer is
  // up.
  if (const int code = WSAStartup(MAKEWORD(2, 2), &wsa); code != 0) return {"WSAStartup", code};
  return {};
}

int last_socket_error() noexcept { return WSAGetLastError(); }

std::string error_text(int code) {
  char text[256];
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
  std::string result(text, n);
  // Windows ends its messages with ".\r\n".
  while (!result.empty() &&
         (result.back() == '\n' || result.back() == '\r' || result.back() == '.'))
    result.pop_back();
  return result.empty() ? "unknown error" : result;
}

bool is_transient_send_error(int code) noexcept {
  switch (code) {
    case WSAENETDOWN:
    case WSAENETUNREACH:
    case WSAENETRESET:
    case WSAEHOSTDOWN:
    case WSAEHOSTUNREACH:
    case WSAENOBUFS:
    case WSAEWOULDBLOCK:
    // A port-unreachable answer to an earlier datagram, reported on a later send.
    case WSAECONNRESET:
      return true;
    default:
      return false;
  }
}

namespace {

// Windows turns an ICMP port-unreachable for any datagram this socket sent into a WSAECONNRESET
// on its next receive. A receiver must not fail over a report about another host's closed port,
// so the report is switched off for every socket.
SysError prepare(UdpSocket::Handle handle) noexcept {
  BOOL report = FALSE;
  DWORD returned = 0;
  if (WSAIoctl(static_cast<SOCKET>(handle), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0,
               &returned, nullptr, nullptr) == SOCKET_ERROR)
    return failed("WSAIoctl");
  return {};
}

}  // namespace

void UdpSocket::close() noexcept {
  if (is_open()) closesocket(static_cast<SOCKET>(handle_));
  handle_ = kInvalid;
}

#else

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

namespace {

// The switch-over between senders is timed by when datagrams arrived, not by when they were
// read, and is told when the kernel dropped some: every receive reports both.
SysError prepare(UdpSocket::Handle handle) noexcept { return request_arrival_reports(handle); }

}  // namespace

void UdpSocket::close() noexcept {
  // The descriptor is released even when close reports EINTR, so it is never retried.
  if (is_open()) ::close(handle_);
  handle_ = kInvalid;
}

#endif

UdpSocket::~UdpSocket() noexcept { close(); }

SysError UdpSocket::allow_broadcast() noexcept {
  const int on = 1;
  if (::setsockopt(handle_, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on),
                   sizeof on) != 0)
    return failed("setsockopt");
  return {};
}

UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : handle_(std::exchange(other.handle_, kInvalid)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kInvalid);
  }
  return *this;
}

SysError UdpSocket::open() noexcept {
  close();
  const auto handle = ::socket(AF_INET, SOCK_DGRAM, 0);
#ifdef _WIN32
  if (handle == INVALID_SOCKET) return failed("socket");
#else
  if (handle < 0) return failed("socket");
#endif
  handle_ = static_cast<Handle>(handle);
  if (SysError error = prepare(handle_)) {
    close();
    return error;
  }
  return {};
}

SysError UdpSocket::bind(Endpoint local) noexcept {
  const sockaddr_in address = to_sockaddr(local);
  if (::bind(handle_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return failed("bind");
  return {};
}

SysError UdpSocket::local_endpoint(Endpoint& out) const noexcept {
  sockaddr_in address;
  socklen_t length = sizeof address;
  if (::getsockname(handle_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return failed("getsockname");
  out = from_sockaddr(address);
  return {};
}

SysError UdpSocket::request_receive_buffer(int bytes, int& granted) noexcept {
  auto* value = reinterpret_cast<const char*>(&bytes);
  if (::setsockopt(handle_, SOL_SOCKET, SO_RCVBUF, value, sizeof bytes) != 0)
    return failed("setsockopt");
  socklen_t length = sizeof granted;
  if (::getsockopt(handle_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&granted), &length) != 0)
    return failed("getsockopt");
#ifdef SO_RCVBUFFORCE
  // Linux caps SO_RCVBUF at net.core.rmem_max and reports twice the size it books; a process
  // with CAP_NET_ADMIN may pass the cap, which keeps a stream loss-free while the first window
  // opens even on a host that was never tuned.
  if (granted < 2 * bytes &&
      ::setsockopt(handle_, SOL_SOCKET, SO_RCVBUFFORCE, value, sizeof bytes) == 0) {
    length = sizeof granted;
    if (::getsockopt(handle_, SOL_SOCKET, SO_RCVBUF, &granted, &length) != 0)
      return failed("getsockopt");
  }
#endif
  return {};
}

#ifdef _WIN32

SysError UdpSocket::receive(std::uint8_t* buffer, std::size_t capacity, Received& out) noexcept {
  sockaddr_in from;
  int from_length = sizeof from;
  const int n = ::recvfrom(handle_, reinterpret_cast<char*>(buffer), static_cast<int>(capacity), 0,
                           reinterpret_cast<sockaddr*>(&from), &from_length);
  if (n == SOCKET_ERROR) {
    // Winsock cuts an over-long datagram and fails the call with WSAEMSGSIZE; the kept start is
    // in `buffer` but the real length is lost, so report one byte more than fitted: to a
    // caller that drops what is too long, it is the same datagram.
    if (WSAGetLastError() != WSAEMSGSIZE) return failed("recvfrom");
    out = Received{capacity + 1, true, from_sockaddr(from), ArrivalClock::now()};
    return {};
  }
  // Winsock stamps nothing: the time of the read stands for the arrival.
  out = Received{static_cast<std::size_t>(n), false, from_sockaddr(from), ArrivalClock::now()};
  return {};
}

SysError UdpSocket::send_to(const std::uint8_t* data, std::size_t length, Endpoint to) noexcept {
  const sockaddr_in address = to_sockaddr(to);
  if (::sendto(handle_, reinterpret_cast<const char*>(data), static_cast<int>(length), 0,
               reinterpret_cast<const sockaddr*>(&address), sizeof address) == SOCKET_ERROR)
    return failed("sendto");
  return {};
}

#else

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
  read_arrival_reports(message, ArrivalClock::now(), out);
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

#endif

}  // namespace net
