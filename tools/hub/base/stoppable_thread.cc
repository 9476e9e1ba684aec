/*
 * Starts the worker thread and ends it: flag raised, thread woken, then joined.
 */
#include "hub/base/stoppable_thread.h"

#include <utility>

namespace hub {

void StoppableThread::start(std::function<void()> body) { thread_ = std::thread(std::move(body)); }

void StoppableThread::stop(const std::function<void()>& also) {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(guard_);
    // Set under the lock, or a thread just about to wait could miss the wake-up.
    stop_ = true;
    if (also) also();
  }
  wake_.notify_all();
  thread_.join();
}

}  // namespace hub
