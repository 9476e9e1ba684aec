// SIO_TCP_INFO came with Windows 10 version 1703; the headers show it only to builds for it.
#undef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000003  // NTDDI_WIN10_RS2
#include <winsock2.h>
// After winsock2.h, whose types it uses.
#include <mstcpip.h>

#include "hub/web/tcp_progress.h"

namespace hub {

std::uint64_t tcp_bytes_acked(SocketHandle socket) {
  DWORD version = 0;
  TCP_INFO_v0 info{};
  DWORD returned = 0;
  if (WSAIoctl(static_cast<SOCKET>(socket), SIO_TCP_INFO, &version, sizeof version, &info,
               sizeof info, &returned, nullptr, nullptr) != 0)
    return 0;
  // What was sent and is no longer in flight has been acknowledged.
  return info.BytesOut - info.BytesInFlight;
}

}  // namespace hub
