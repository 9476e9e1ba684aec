#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/stop_bell.h"

namespace tool {

StopBell& StopBell::process() {
  static StopBell bell;
  return bell;
}

// Without a descriptor (the process out of them) every wait keeps its period: nothing is lost
// but the promptness.
StopBell::StopBell() noexcept : descriptor_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void StopBell::ring() noexcept {
  if (descriptor_ < 0) return;
  const int saved = errno;
  const std::uint64_t one = 1;
  // Never read, so the count only grows; a count already at its top (EAGAIN) rings all the same.
  [[maybe_unused]] const ssize_t written = ::write(descriptor_, &one, sizeof one);
  errno = saved;
}

}  // namespace tool
