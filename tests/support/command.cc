/*
 * Spawns a program with its standard output on a pipe and its standard error on a pipe or
 * pseudo-terminal, then drains both in one poll loop until each is closed or the time is up.
 * Reading them together keeps a child that fills one from blocking while the other is read. The
 * child is reaped only after the loop, and its wait status becomes the result.
 */
#include "support/command.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace testing_support {
namespace {

[[noreturn]] void fail(const char* call) {
  throw std::runtime_error(std::string(call) + ": " + std::strerror(errno));
}

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv, bool err_on_terminal,
                          std::chrono::milliseconds timeout) {
  int out[2], err[2];
  // Close-on-exec keeps these descriptors out of the child; the copies that dup2 makes on 1 and 2
  // do not carry the flag.
  if (pipe2(out, O_CLOEXEC) != 0) fail("pipe2");
  if (err_on_terminal) {
    if (openpty(&err[0], &err[1], nullptr, nullptr, nullptr) != 0) fail("openpty");
    fcntl(err[0], F_SETFD, FD_CLOEXEC);
    fcntl(err[1], F_SETFD, FD_CLOEXEC);
    // Without output processing, so that a line feed reaches the test as written.
    termios modes;
    if (tcgetattr(err[1], &modes) == 0) {
      modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);
      tcsetattr(err[1], TCSANOW, &modes);
    }
  } else if (pipe2(err, O_CLOEXEC) != 0) {
    fail("pipe2");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or the reads below would never see the end.
  close(out[1]);
  close(err[1]);
  if (spawned != 0) {
    close(out[0]);
    close(err[0]);
    // posix_spawn returns its error instead of setting errno, which fail() reads.
    errno = spawned;
    fail("posix_spawn");
  }

  CommandResult result;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  const auto end = std::chrono::steady_clock::now() + timeout;
  int open_count = 2;
  while (open_count > 0 && std::chrono::steady_clock::now() < end) {
    // Waking every 50 ms lets the loop check the deadline while the child is silent.
    if (poll(fds, 2, 50) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[4096];
      const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
      // A pseudo-terminal reports EIO, not end of file, once the child has closed it.
      if (n <= 0) {
        close(fds[i].fd);
        // poll skips negative descriptors.
        fds[i].fd = -1;
        --open_count;
      } else {
        sinks[i]->append(chunk, static_cast<std::size_t>(n));
      }
    }
  }
  if (open_count > 0) kill(pid, SIGKILL);
  for (const auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  // An exit code of 3 gives 3; the SIGKILL above gives -9.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return result;
}

}  // namespace testing_support
