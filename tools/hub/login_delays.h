// Wrong passwords slowed down per client address: each failure in a row waits longer before its
// 401 is sent, so that guessing takes years instead of hours. Shared by the servers' threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace hub {

class LoginDelays {
 public:
  using Clock = std::chrono::steady_clock;

  // The first failure waits kFirst, each next one twice as long up to kLongest. Failures of one
  // address are answered one after another, so that parallel guesses wait in turn. An address
  // without a failure for kForget starts again from kFirst.
  static constexpr std::chrono::milliseconds kFirst{250};
  static constexpr std::chrono::milliseconds kLongest{8000};
  static constexpr std::chrono::minutes kForget{10};

  // At most `capacity` addresses are remembered; past that the one whose last failure is the
  // oldest is forgotten.
  explicit LoginDelays(std::size_t capacity = 4096) : capacity_(capacity) {}

  // A wrong user name or password from `address` at `now`: how long to wait before answering.
  Clock::duration failed(const std::string& address, Clock::time_point now);
  // The right ones: the address starts again from kFirst.
  void succeeded(const std::string& address);

  std::size_t addresses() const;

 private:
  struct Failures {
    int count = 0;
    Clock::time_point last;     // of the last failure
    Clock::time_point release;  // when the last failure's answer goes
  };

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Failures> addresses_;
};

}  // namespace hub
