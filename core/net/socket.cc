// The parts of the socket layer that read the same on POSIX systems and Winsock; each platform's
// own calls are in socket_posix.cc and socket_windows.cc.
#include "net/socket.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <sys/socket.h>
#endif

#include <utility>

#include "net/socket_address.h"
#include "net/socket_platform.h"

namespace net {

UdpSocket::~UdpSocket() noexcept { close(); }

UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : handle_(std::exchange(other.handle_, kInvalid)), arrivals_(other.arrivals_) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kInvalid);
    arrivals_ = other.arrivals_;
  }
  return *this;
}

SysError UdpSocket::open() noexcept {
  close();
  arrivals_ = ArrivalTimeline{};
  const auto handle = ::socket(AF_INET, SOCK_DGRAM, 0);
#ifdef _WIN32
  if (handle == INVALID_SOCKET) return failed("socket");
#else
  if (handle < 0) return failed("socket");
#endif
  handle_ = static_cast<Handle>(handle);
  if (SysError error = prepare_socket(handle_)) {
    close();
    return error;
  }
  return {};
}

SysError UdpSocket::allow_broadcast() noexcept {
  const int on = 1;
  if (::setsockopt(handle_, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on),
                   sizeof on) != 0)
    return failed("setsockopt");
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

}  // namespace net
