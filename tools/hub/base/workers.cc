/*
 * Runs posted jobs on a set of threads that share one io_context, and lets a component wait for
 * its own jobs. A job is counted in and out under its group's lock, and close() waits for that
 * count to reach zero.
 */
#include "hub/base/workers.h"

#include <algorithm>
#include <exception>

#include <boost/asio/post.hpp>

#include "hub/base/log.h"
#include "hub/base/thread_name.h"
#include "hub/base/usable_cores.h"

namespace hub {
namespace {

unsigned thread_count(unsigned asked) {
  if (asked != 0) return asked;
  return usable_cores();
}

}  // namespace

// The guard is taken before the threads start: run() returns at once when the io_context has no
// work.
Workers::Workers(unsigned threads) : guard_(pool_.get_executor()) {
  const unsigned count = thread_count(threads);
  for (unsigned i = 0; i < count; ++i)
    threads_.emplace_back([this] {
      name_this_thread("worker");
      pool_.run();
    });
}

Workers::~Workers() {
  guard_.reset();  // the threads end once what was posted has run
  for (std::thread& thread : threads_) thread.join();
}

WorkGroup::WorkGroup(Workers& workers) : workers_(workers) {}

void WorkGroup::post(std::function<void()> job) {
  // The job holds the shared state itself, so one that starts after its group is gone still finds
  // `closed`.
  boost::asio::post(workers_.pool(), [shared = shared_, job = std::move(job)] {
    {
      std::lock_guard<std::mutex> lock(shared->mutex);
      if (shared->closed) return;
      ++shared->running;
    }
    try {
      job();
    } catch (const std::exception& e) {
      report(e);
    }
    std::lock_guard<std::mutex> lock(shared->mutex);
    if (--shared->running == 0) shared->idle.notify_all();
  });
}

void WorkGroup::report(const std::exception& e) { log_error("workers", "%s", e.what()); }

// Must not be called from a job of this group, which would wait for itself.
void WorkGroup::close() {
  std::unique_lock<std::mutex> lock(shared_->mutex);
  shared_->closed = true;
  shared_->idle.wait(lock, [this] { return shared_->running == 0; });
}

}  // namespace hub
