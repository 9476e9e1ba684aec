// One camera's lane through the workers: its items are handled one at a time and in order, and
// only the newest waits. A lane whose worker falls behind skips items, it never queues them.
// Pure logic, safe from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace hub {

template <class T>
class LatestOnly {
 public:
  // What an offer did: whether the lane was idle (the caller then starts a run, which take()s
  // until it returns nothing) and whether the item took the place of one that waited.
  struct Offered {
    bool started = false;
    bool replaced = false;
  };
  // Makes `item` the one waiting, in place of any that waited.
  Offered offer(T item) {
    std::lock_guard<std::mutex> lock(mutex_);
    Offered offered;
    offered.replaced = waiting_.has_value();
    if (offered.replaced) ++skipped_;
    waiting_ = std::move(item);
    offered.started = !running_;
    running_ = true;
    return offered;
  }

  // The item waiting, for the run to handle; nothing when none waits, which ends the run (the
  // next offer starts another).
  std::optional<T> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!waiting_) {
      running_ = false;
      return std::nullopt;
    }
    std::optional<T> item = std::move(waiting_);
    waiting_.reset();
    return item;
  }

  // Items replaced by a newer one before a run took them.
  std::uint64_t skipped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return skipped_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> waiting_;
  bool running_ = false;
  std::uint64_t skipped_ = 0;
};

}  // namespace hub
