#include "support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <stdexcept>

namespace testing_support {

namespace {

// Starts Xvfb on `display` and waits until it accepts clients; null when it does not come up, for
// example because another server holds that display.
std::unique_ptr<Subprocess> start_server(int display) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  auto server = std::make_unique<Subprocess>(std::vector<std::string>{
      "/usr/bin/Xvfb", ":" + std::to_string(display), "-displayfd", std::to_string(fds[1]),
      "-screen", "0", "1920x1200x24", "-nolisten", "tcp",
      // Without it the server resets whenever its last client leaves, and drops connections
      // that arrive meanwhile: tests connect and leave again every time they read the window.
      "-noreset"});
  close(fds[1]);
  // Xvfb writes the display number to -displayfd once it is ready, and nothing if it gives up.
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  char c;
  while (poll(&p, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number != std::to_string(display)) return nullptr;
  return server;
}

}  // namespace

Xvfb::Xvfb() {
  // Not Xvfb's own search from display 0 upwards: servers that start together in parallel tests
  // race for the same stale lock files there. A number drawn from the process id spreads them.
  const int first = 100 + static_cast<int>(getpid() % 20000);
  for (int display = first; display < first + 20 && !server_; ++display) {
    server_ = start_server(display);
    if (server_) display_ = ":" + std::to_string(display);
  }
  if (!server_) throw std::runtime_error("Xvfb did not start");
}

Xvfb::~Xvfb() {
  // A server that is stopped with SIGTERM removes its lock file and socket.
  if (server_) server_->stop();
}

}  // namespace testing_support
