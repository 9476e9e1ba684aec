#include "hub/main/hangup.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "common/tool_error.h"

namespace hub {
namespace {

std::atomic<bool> hung_up{false};

void on_hangup(int) { hung_up = true; }

}  // namespace

void note_hangups() {
  struct sigaction action {};
  action.sa_handler = on_hangup;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (sigaction(SIGHUP, &action, nullptr) != 0)
    throw tool::SystemError("sigaction(SIGHUP)", std::strerror(errno));
}

bool take_hangup() { return hung_up.exchange(false); }

}  // namespace hub
