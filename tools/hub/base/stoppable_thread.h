// A unit's own worker thread: it waits on its owner's lock for work or for the stop, and is
// stopped, woken and joined one way everywhere.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "hub/base/clock.h"

namespace hub {

class StoppableThread {
 public:
  // `guard` is the owner's mutex, the one that guards the work the thread waits for; it must
  // outlive this (declare the thread after it, and after all that its body uses).
  explicit StoppableThread(std::mutex& guard) : guard_(guard) {}
  StoppableThread(const StoppableThread&) = delete;
  StoppableThread& operator=(const StoppableThread&) = delete;
  ~StoppableThread() { stop(); }

  // Runs `body` on the thread, once.
  void start(std::function<void()> body);
  bool running() const { return thread_.joinable(); }

  // With the owner's lock held: whether stop() has been called.
  bool stopping() const { return stop_; }

  // With `lock` on the owner's mutex: waits until the stop, `ready()` or, for wait_for, the
  // time is up; true when stopping or ready.
  template <class Ready>
  bool wait(std::unique_lock<std::mutex>& lock, Ready ready) {
    wake_.wait(lock, [&] { return stop_ || ready(); });
    return true;
  }
  template <class Rep, class Period, class Ready>
  bool wait_for(std::unique_lock<std::mutex>& lock, std::chrono::duration<Rep, Period> most,
                Ready ready) {
    return wake_.wait_for(lock, most, [&] { return stop_ || ready(); });
  }

  // The same until `deadline`, a moment of `clock`'s steady time (none: until stopped or ready);
  // false when the moment came first. On the system's clock (real_clock()) the thread sleeps until
  // the moment; another clock (a test's, which moves when its test says) cannot say when it gets
  // there, so it is read again every kLookAgainEvery of the system's time.
  static constexpr std::chrono::milliseconds kLookAgainEvery{50};
  template <class Ready>
  bool wait_until(std::unique_lock<std::mutex>& lock, const Clock& clock,
                  std::optional<std::chrono::steady_clock::time_point> deadline, Ready ready) {
    const auto done = [&] { return stop_ || ready(); };
    if (!deadline) {
      wake_.wait(lock, done);
      return true;
    }
    if (&clock == &real_clock()) return wake_.wait_until(lock, *deadline, done);
    while (!done()) {
      const auto now = clock.steady();
      if (now >= *deadline) return false;
      wake_.wait_for(
          lock, std::min<std::chrono::steady_clock::duration>(*deadline - now, kLookAgainEvery));
    }
    return true;
  }

  // After a change the thread waits for, made under the owner's lock; best called once the lock
  // is let go, or the thread wakes only to wait for it. A producer that queues work wakes the
  // thread only when the queue was empty: a thread behind then takes all that came meanwhile at
  // once, and nobody pays a wake-up per item.
  void wake() { wake_.notify_all(); }

  // Raises the stop under the owner's lock (doing `also` there too, for what the thread reads
  // with it), wakes the thread and joins it. Only the first call does anything.
  void stop(const std::function<void()>& also = {});

 private:
  std::mutex& guard_;
  bool stop_ = false;  // guarded by guard_
  std::condition_variable wake_;
  std::thread thread_;
};

}  // namespace hub
