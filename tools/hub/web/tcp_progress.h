// How far a TCP peer has read: the bytes it has acknowledged. Kept apart from the rest of the
// web server because the kernel's own struct tcp_info, which carries the figure, clashes with the
// C library's older one that Boost.Asio includes.
#pragma once

#include <cstdint>

namespace hub {

#ifdef _WIN32
using SocketHandle = std::uintptr_t;  // SOCKET
#else
using SocketHandle = int;
#endif

// Bytes of the connection on `socket` that the peer has acknowledged so far; 0 when the system
// cannot tell (a closed socket; Windows before 10 version 1703), which a caller watching for
// progress reads as none. Linux: tcp_progress.cc; Windows: tcp_progress_windows.cc.
std::uint64_t tcp_bytes_acked(SocketHandle socket);

}  // namespace hub
