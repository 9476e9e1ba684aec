// A child process for end-to-end tests: started with extra environment variables, its standard
// output captured, killed when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

class Subprocess {
 public:
  // Starts argv[0] (a path) with `argv` and the test's environment changed by `env`: "NAME=value"
  // sets a variable, "NAME" alone removes it. Standard output is captured; standard error is
  // captured too with `capture_errors`, else inherited, so that it shows in the test log.
  Subprocess(std::vector<std::string> argv, std::vector<std::string> env = {},
             bool capture_errors = false);
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Exit status once the process has ended by itself within `timeout`; -signal if killed by one.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  // Reads standard output until it contains `text` or `timeout` passes; returns all read so far.
  std::string read_until(const std::string& text, std::chrono::milliseconds timeout);
  // Everything read from standard output so far, after reading what is there now.
  std::string output();
  // The same for standard error, when it is captured.
  std::string errors();
  void kill();
  // Asks the process to end with SIGTERM; kills it if it has not ended within `grace`.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

 private:
  void drain(std::chrono::milliseconds wait);

  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::optional<int> status_;
  std::string output_;
  std::string errors_;
};

// Polls `condition` every 20 ms until it holds or `timeout` passes; returns its last result.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    struct timespec pause = {0, 20 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace testing_support
