// What socket.cc asks of each platform's half (socket_posix.cc, socket_windows.cc). Internal to
// the socket layer.
#pragma once

#include "net/socket.h"

namespace net {

// A failed call named `call`, with the platform's last socket error.
inline SysError failed(const char* call) noexcept { return SysError{call, last_socket_error()}; }

// Sets up a socket just created, before anyone uses it.
SysError prepare_socket(UdpSocket::Handle handle) noexcept;

}  // namespace net
