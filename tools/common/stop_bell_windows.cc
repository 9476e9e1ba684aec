#include "common/stop_bell.h"

namespace tool {

StopBell& StopBell::process() {
  static StopBell bell;
  return bell;
}

// Winsock waits on sockets only, so there is nothing to ring: the waits keep their period.
StopBell::StopBell() noexcept = default;

void StopBell::ring() noexcept {}

}  // namespace tool
