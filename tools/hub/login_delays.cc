/*
 * Keeps for each address its failures in a row and when the latest answer is due, and works out
 * the wait from them; nothing sleeps here, the caller does the waiting.
 */
#include "hub/login_delays.h"

#include <algorithm>

namespace hub {

LoginDelays::Clock::duration LoginDelays::failed(const std::string& address,
                                                 Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = addresses_.find(address);
  if (found == addresses_.end()) {
    if (addresses_.size() >= capacity_ && !addresses_.empty())
      addresses_.erase(std::min_element(
          addresses_.begin(), addresses_.end(),
          [](const auto& a, const auto& b) { return a.second.last < b.second.last; }));
    found = addresses_.emplace(address, Failures{}).first;
  }
  Failures& failures = found->second;
  if (failures.count > 0 && now - failures.last >= kForget) failures = Failures{};
  Clock::duration step = kLongest;
  // The sixth failure (count 5) already reaches 250 ms * 32 = 8 s; the limit keeps the shift from
  // overflowing.
  if (failures.count < 6)
    step = std::min<Clock::duration>(kFirst * (1 << failures.count), kLongest);
  ++failures.count;
  failures.last = now;
  // Waits queue up: two first failures at the same moment return 250 ms and 250 + 500 = 750 ms.
  failures.release = std::max(failures.release, now) + step;
  return failures.release - now;
}

void LoginDelays::succeeded(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  addresses_.erase(address);
}

std::size_t LoginDelays::addresses() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return addresses_.size();
}

}  // namespace hub
