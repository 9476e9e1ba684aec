// The hub's worker threads: what would hold up the intake or the web server's event loop
// (converting a frame's picture, encoding JPEG, PNG and the live page's messages) runs here. When
// the machine cannot do it all, frames are skipped (see LatestOnly), never queued. (A lower
// priority for these threads was measured and dropped: the intake then waited on the locks they
// hold.)
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "hub/base/latest_only.h"

namespace hub {

class Workers {
 public:
  // `threads`: 0 for one per usable core (usable_cores.h).
  explicit Workers(unsigned threads = 0);
  // Runs what was posted, then ends the threads.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  unsigned threads() const { return static_cast<unsigned>(threads_.size()); }
  boost::asio::io_context& pool() { return pool_; }

 private:
  boost::asio::io_context pool_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// One component's jobs on the workers. close() (and the destructor) waits for the jobs that run
// and turns those not started into nothing, so that no job outlives the component it reaches.
// A job that throws is reported on standard error and ends only itself.
class WorkGroup {
 public:
  explicit WorkGroup(Workers& workers);
  ~WorkGroup() { close(); }
  WorkGroup(const WorkGroup&) = delete;
  WorkGroup& operator=(const WorkGroup&) = delete;

  void post(std::function<void()> job);
  void close();

  // Runs `handle` on every item of `lane` from now until the lane is idle, one item per job so
  // that lanes take turns on the workers. Call after lane.offer() started the lane.
  template <class T, class Handle>
  void run_lane(std::shared_ptr<LatestOnly<T>> lane, Handle handle) {
    post([this, lane, handle]() mutable {
      std::optional<T> item = lane->take();
      if (!item) return;
      // The lane goes on after an item that failed.
      try {
        handle(std::move(*item));
      } catch (const std::exception& e) {
        report(e);
      }
      run_lane(std::move(lane), std::move(handle));
    });
  }

 private:
  static void report(const std::exception& e);

  struct Shared {
    std::mutex mutex;
    std::condition_variable idle;
    int running = 0;
    bool closed = false;
  };

  Workers& workers_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace hub
