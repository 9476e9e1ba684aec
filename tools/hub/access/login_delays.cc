/*
 * Keeps a count of failures and a shut-out time for each client address, and turns each login
 * attempt into a verdict. The caller checks the password and passes the result with the time; the
 * lock makes each attempt one step for threads sharing the table.
 */
#include "hub/access/login_delays.h"

#include <algorithm>

namespace hub {
namespace {

// Whole seconds, rounded up, from `now` until `until`.
std::chrono::seconds seconds_until(LoginDelays::Clock::time_point until,
                                   LoginDelays::Clock::time_point now) {
  // Also covers an address still within its free failures, whose `until` was never set.
  if (until <= now) return std::chrono::seconds(0);
  // Rounded up so that a client waiting this long does not return early: 200 ms left gives 1
  // second.
  return std::chrono::ceil<std::chrono::seconds>(until - now);
}

}  // namespace

LoginVerdict LoginDelays::attempt(const std::string& address, bool right, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = addresses_.find(address);
  if (found != addresses_.end() && now - found->second.last >= kForget) {
    addresses_.erase(found);
    found = addresses_.end();
  }
  // Tested before `right` is looked at, and nothing is updated, so retries do not lengthen the
  // shut-out.
  if (found != addresses_.end() && now < found->second.until)
    return {LoginVerdict::Answer::kTooMany, seconds_until(found->second.until, now)};
  if (right) {
    if (found != addresses_.end()) addresses_.erase(found);
    return {};
  }
  if (found == addresses_.end()) {
    // The empty check keeps erase() from getting end() when the capacity is 0.
    if (addresses_.size() >= capacity_ && !addresses_.empty())
      addresses_.erase(std::min_element(
          addresses_.begin(), addresses_.end(),
          [](const auto& a, const auto& b) { return a.second.last < b.second.last; }));
    found = addresses_.emplace(address, Failures{}).first;
  }
  Failures& failures = found->second;
  ++failures.count;
  failures.last = now;
  // 1 for the first failure that shuts; the shift is bounded long before kLongest is reached.
  const int past_free = failures.count - kFree;
  // Failure 3 shuts for 1 s, 4 for 2 s, 5 for 4 s, 6 for 8 s; failure 7 would give 16 s and is cut
  // to 8.
  if (past_free > 0)
    failures.until =
        now + std::min<std::chrono::seconds>(kFirst * (1 << std::min(past_free - 1, 8)), kLongest);
  return {LoginVerdict::Answer::kWrong, seconds_until(failures.until, now)};
}

std::size_t LoginDelays::addresses() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return addresses_.size();
}

}  // namespace hub
