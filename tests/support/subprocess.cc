/*
 * Runs a program with fork and execve, and collects its output through non-blocking pipes. Once
 * waitpid has reaped the child, status_ holds the result and no method signals or waits for the
 * pid again, since the system may reuse it. Output leaves the pipes only in drain(), reached
 * through read_until(), output() and errors(); a child that fills a pipe blocks until one of them
 * is called.
 */
#include "support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace testing_support {
namespace {

// The result points into `strings`, which must stay alive and unchanged until execve; the null
// pointer ends the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

// Exit code 3 gives 3, death by SIGKILL gives -9.
int decode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status); }

}  // namespace

Subprocess::Subprocess(std::vector<std::string> argv, std::vector<std::string> env,
                       bool capture_errors) {
  std::vector<std::string> environment;
  for (const auto& o : env)
    if (o.find('=') != std::string::npos) environment.push_back(o);
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool overridden = false;
    // Comparing with the "=" included keeps PATHEXT=x from overriding PATH.
    for (const auto& o : env)
      overridden = overridden || o == name || o.compare(0, name.size() + 1, name + "=") == 0;
    if (!overridden) environment.push_back(entry);
  }
  // Built before the fork, because in a process with several threads the child may not safely
  // allocate memory before execve.
  auto args = pointers(argv);
  auto envp = pointers(environment);

  int out[2], err[2] = {-1, -1};
  // O_CLOEXEC keeps the pipe ends out of started programs; the copies dup2 makes lack the flag, so
  // the child's output stays open.
  if (pipe2(out, O_CLOEXEC) != 0 || (capture_errors && pipe2(err, O_CLOEXEC) != 0))
    throw std::runtime_error(std::string("pipe2: ") + strerror(errno));
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + strerror(errno));
  if (pid_ == 0) {
    // The child must not outlive a test that dies without running destructors.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(out[1], STDOUT_FILENO);
    if (capture_errors) dup2(err[1], STDERR_FILENO);
    execve(args[0], args.data(), envp.data());
    // _exit skips the exit handlers and buffered output inherited from the test; a failed start
    // shows as status 127.
    _exit(127);
  }
  close(out[1]);
  stdout_fd_ = out[0];
  // Lets the read loop in drain() stop at an empty pipe instead of blocking.
  fcntl(stdout_fd_, F_SETFL, O_NONBLOCK);
  if (capture_errors) {
    close(err[1]);
    stderr_fd_ = err[0];
    fcntl(stderr_fd_, F_SETFL, O_NONBLOCK);
  }
}

Subprocess::~Subprocess() {
  kill();
  if (stdout_fd_ >= 0) close(stdout_fd_);
  if (stderr_fd_ >= 0) close(stderr_fd_);
}

bool Subprocess::running() {
  if (status_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = decode(status);
  return !status_;
}

std::optional<int> Subprocess::wait_exit(std::chrono::milliseconds timeout) {
  eventually([this] { return !running(); }, timeout);
  return status_;
}

void Subprocess::drain(std::chrono::milliseconds wait) {
  // A descriptor of -1 is ignored by poll.
  pollfd p[2] = {{stdout_fd_, POLLIN, 0}, {stderr_fd_, POLLIN, 0}};
  if (poll(p, 2, static_cast<int>(wait.count())) <= 0) return;
  std::string* sinks[2] = {&output_, &errors_};
  for (int i = 0; i < 2; ++i) {
    if (p[i].fd < 0) continue;
    char chunk[4096];
    ssize_t n;
    while ((n = read(p[i].fd, chunk, sizeof chunk)) > 0)
      sinks[i]->append(chunk, static_cast<std::size_t>(n));
  }
}

std::string Subprocess::read_until(const std::string& text, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  // The search covers all output so far, so text that came earlier or in two pieces is found too.
  while (output_.find(text) == std::string::npos && std::chrono::steady_clock::now() < end)
    drain(std::chrono::milliseconds(20));
  return output_;
}

std::string Subprocess::output() {
  drain(std::chrono::milliseconds(0));
  return output_;
}

std::string Subprocess::errors() {
  drain(std::chrono::milliseconds(0));
  return errors_;
}

void Subprocess::stop(std::chrono::milliseconds grace) {
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  // An exit status of 0 still counts as a value here, so only a timeout leads to kill().
  if (!wait_exit(grace)) kill();
}

void Subprocess::kill() {
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // This wait may block, as SIGKILL cannot be caught or ignored.
  if (waitpid(pid_, &status, 0) == pid_) status_ = decode(status);
}

}  // namespace testing_support
