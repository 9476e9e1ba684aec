#include "support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <stdexcept>

namespace testing_support {

Xvfb::Xvfb() {
  // Xvfb writes the display number to -displayfd once it accepts clients. The number comes
  // from the test's process id: left to choose, every Xvfb in its own network namespace takes
  // display 0, and Xvfbs of tests running in parallel then clash on the files named after it
  // (the socket in /tmp/.X11-unix, the compiled keymap), which kills one of them. -noreset:
  // by default the server resets whenever its last client leaves, which a test that reads the
  // window with short connections does all the time, and a client that connects during a reset
  // (the viewer opening its window) is turned away.
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  server_ = std::make_unique<Subprocess>(std::vector<std::string>{
      "/usr/bin/Xvfb", ":" + std::to_string(1000 + getpid()), "-displayfd", std::to_string(fds[1]),
      "-screen", "0", "1920x1200x24", "-nolisten", "tcp", "-noreset"});
  close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  char c;
  while (poll(&p, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) throw std::runtime_error("Xvfb did not start");
  display_ = ":" + number;
}

}  // namespace testing_support
