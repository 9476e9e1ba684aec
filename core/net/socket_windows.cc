// The socket layer's Winsock half.
#include <winsock2.h>
#include <ws2tcpip.h>
// SIO_UDP_CONNRESET: mswsock.h in MinGW-w64, mstcpip.h in the Windows SDK.
#include <mstcpip.h>
#include <mswsock.h>

#include "net/socket.h"
#include "net/socket_address.h"
#include "net/socket_platform.h"

namespace net {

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

bool is_unsendable_datagram(int code) noexcept { return code == WSAEMSGSIZE; }

// Winsock's SO_REUSEADDR lets a second socket take a bound port's datagrams, not share them out.
bool can_share_port() noexcept { return false; }

SysError UdpSocket::share_port() noexcept { return SysError{"setsockopt", WSAEOPNOTSUPP}; }

// Windows turns an ICMP port-unreachable for any datagram this socket sent into a WSAECONNRESET
// on its next receive. A receiver must not fail over a report about another host's closed port,
// so the report is switched off for every socket.
SysError prepare_socket(UdpSocket::Handle handle) noexcept {
  BOOL report = FALSE;
  DWORD returned = 0;
  if (WSAIoctl(static_cast<SOCKET>(handle), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0,
               &returned, nullptr, nullptr) == SOCKET_ERROR)
    return failed("WSAIoctl");
  return {};
}

void UdpSocket::close() noexcept {
  if (is_open()) closesocket(static_cast<SOCKET>(handle_));
  handle_ = kInvalid;
}

SysError UdpSocket::wait_readable(std::chrono::milliseconds wait, bool& readable) noexcept {
  WSAPOLLFD p{static_cast<SOCKET>(handle_), POLLRDNORM, 0};
  const int ready = WSAPoll(&p, 1, wait.count() < 0 ? -1 : static_cast<INT>(wait.count()));
  readable = ready == 1;
  if (ready == SOCKET_ERROR) return failed("WSAPoll");
  return {};
}

// Winsock waits on sockets only: no other descriptor can end the wait.
SysError UdpSocket::wait_readable(std::chrono::milliseconds wait, bool& readable, int also,
                                  bool& also_readable) noexcept {
  also_readable = false;
  if (also != -1) return SysError{"WSAPoll", WSAEINVAL};
  return wait_readable(wait, readable);
}

SysError UdpSocket::receive(std::uint8_t* buffer, std::size_t capacity, Received& out) noexcept {
  sockaddr_in from;
  int from_length = sizeof from;
  const int n = ::recvfrom(handle_, reinterpret_cast<char*>(buffer), static_cast<int>(capacity), 0,
                           reinterpret_cast<sockaddr*>(&from), &from_length);
  const ClockReading read = ClockReading::now();
  if (n == SOCKET_ERROR) {
    // Winsock cuts an over-long datagram and fails the call with WSAEMSGSIZE; the kept start is
    // in `buffer` but the real length is lost, so report one byte more than fitted: to a
    // caller that drops what is too long, it is the same datagram.
    if (WSAGetLastError() != WSAEMSGSIZE) return failed("recvfrom");
    out = Received{capacity + 1, true, from_sockaddr(from), read.wall};
    out.monotonic_arrival = arrivals_.place(read);
    return {};
  }
  // Winsock stamps nothing: the time of the read stands for the arrival.
  out = Received{static_cast<std::size_t>(n), false, from_sockaddr(from), read.wall};
  out.monotonic_arrival = arrivals_.place(read);
  return {};
}

SysError UdpSocket::send_to(const std::uint8_t* data, std::size_t length, Endpoint to) noexcept {
  const sockaddr_in address = to_sockaddr(to);
  if (::sendto(handle_, reinterpret_cast<const char*>(data), static_cast<int>(length), 0,
               reinterpret_cast<const sockaddr*>(&address), sizeof address) == SOCKET_ERROR)
    return failed("sendto");
  return {};
}

}  // namespace net
