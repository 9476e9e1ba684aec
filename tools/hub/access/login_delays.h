// Wrong passwords slowed down per client address, without any request waiting: past a few
// failures in a row the address is shut out for a while, and every request with credentials it
// sends meanwhile is refused at once, unchecked, with the time until it may try again. Guessing
// stays as slow as one guess in kLongest, yet no guess holds a connection, a client slot or a
// descriptor while it is slowed. Shared by the servers' threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace hub {

// What a request with credentials is answered.
struct LoginVerdict {
  enum class Answer {
    kServe,    // the right ones: served
    kWrong,    // wrong ones, checked: 401
    kTooMany,  // the address is shut out, nothing was checked: 429
  };
  Answer answer = Answer::kServe;
  // kWrong and kTooMany: whole seconds until the address's next guess is checked (Retry-After);
  // zero when it may try again at once.
  std::chrono::seconds retry_after{0};
};

class LoginDelays {
 public:
  using Clock = std::chrono::steady_clock;

  // The first kFree failures in a row (a user's typing errors) shut nothing; the next shuts the
  // address out for kFirst, each after it for twice as long, up to kLongest. An address without a
  // failure for kForget starts again.
  static constexpr int kFree = 2;
  static constexpr std::chrono::seconds kFirst{1};
  static constexpr std::chrono::seconds kLongest{8};
  static constexpr std::chrono::minutes kForget{10};

  // At most `capacity` addresses are remembered; past that the one whose last failure is the
  // oldest is forgotten.
  explicit LoginDelays(std::size_t capacity = 4096) : capacity_(capacity) {}

  // A request from `address` at `now` whose user name and password are `right` or not. The
  // right ones start the address again from no failure, unless it is shut out: then even they
  // are refused, so that a shut-out guesser learns nothing. Refused requests count for nothing.
  LoginVerdict attempt(const std::string& address, bool right, Clock::time_point now);

  std::size_t addresses() const;

 private:
  struct Failures {
    int count = 0;
    Clock::time_point last;   // of the last failure
    Clock::time_point until;  // the address is shut out before this
  };

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Failures> addresses_;
};

}  // namespace hub
