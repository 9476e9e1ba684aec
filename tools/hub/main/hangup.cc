#include "hub/main/hangup.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

#include "common/tool_error.h"
#include "hub/base/log.h"

namespace hub {
namespace {

// Written by the handler (write() is safe in one) and by end_hangup_wait(); read by the waiter.
// Non-blocking, so that the handler never waits (a counter that cannot grow wakes the waiter
// already).
std::atomic<int> wake_fd{-1};
std::atomic<bool> ended{false};

void on_hangup(int) {
  const int saved = errno;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wake_fd, &one, sizeof one);
  errno = saved;
}

}  // namespace

void note_hangups() {
  if (wake_fd < 0) {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) throw tool::SystemError("eventfd", std::strerror(errno));
    wake_fd = fd;
  }
  ended = false;
  struct sigaction action {};
  action.sa_handler = on_hangup;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (sigaction(SIGHUP, &action, nullptr) != 0)
    throw tool::SystemError("sigaction(SIGHUP)", std::strerror(errno));
}

bool wait_for_hangup() {
  for (;;) {
    if (ended) return false;
    std::uint64_t count = 0;
    if (::read(wake_fd, &count, sizeof count) == sizeof count) return !ended;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) throw tool::SystemError("read (SIGHUP's eventfd)", std::strerror(errno));
    // Nothing yet: until the handler or the end writes.
    pollfd readable{wake_fd, POLLIN, 0};
    if (::poll(&readable, 1, -1) < 0 && errno != EINTR)
      throw tool::SystemError("poll (SIGHUP's eventfd)", std::strerror(errno));
  }
}

void end_hangup_wait() noexcept {
  ended = true;
  const std::uint64_t one = 1;
  // EAGAIN: the counter is full, so the waiter wakes all the same.
  if (wake_fd >= 0 && ::write(wake_fd, &one, sizeof one) < 0 && errno != EAGAIN)
    log_error("config", "write (SIGHUP's eventfd): %s", std::strerror(errno));
}

}  // namespace hub
