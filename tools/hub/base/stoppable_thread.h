// A unit's own worker thread: it waits on its owner's lock for work or for the stop, and is
// stopped, woken and joined one way everywhere.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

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

  // After a change the thread waits for, made under the owner's lock.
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
