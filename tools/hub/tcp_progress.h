// How far a TCP peer has read: the bytes it has acknowledged. Kept apart from the rest of the
// web server because the kernel's own struct tcp_info, which carries the figure, clashes with the
// C library's older one that Boost.Asio includes.
#pragma once

#include <cstdint>

namespace hub {

// Bytes of the connection on `fd` that the peer has acknowledged so far; 0 when the system cannot
// tell (a closed socket), which a caller watching for progress reads as none.
std::uint64_t tcp_bytes_acked(int fd);

}  // namespace hub
