/*
 * Runs posted jobs on a fixed set of threads and counts the places callers hold, by kind and by
 * kind and address. A caller takes a place with admit() before it hands post() a job; post()
 * itself checks no bound. The counts, the queue and the stop flag sit in one block that each place
 * co-owns, so a place released after the pool is gone still has a mutex and counts to return to.
 */
#include "hub/answer/heavy_work.h"

#include <exception>
#include <utility>

#include "hub/base/log.h"
#include "hub/base/thread_name.h"

namespace hub {

struct HeavyWork::Shared {
  std::mutex mutex;  // guards what follows
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  std::map<Kind, int> in_all;
  std::map<std::pair<Kind, std::string>, int> by_address;
  std::atomic<bool> stopping{false};
};

namespace {

int bound_in_all(HeavyWork::Kind kind) {
  return kind == HeavyWork::Kind::kDownload ? HeavyWork::kDownloads : HeavyWork::kQueries;
}

int bound_per_address(HeavyWork::Kind kind) {
  return kind == HeavyWork::Kind::kDownload ? HeavyWork::kDownloadsPerAddress
                                            : HeavyWork::kQueriesPerAddress;
}

}  // namespace

HeavyWork::Place::Place(std::shared_ptr<Shared> shared, Kind kind, std::string address)
    : shared_(std::move(shared)), kind_(kind), address_(std::move(address)) {}

HeavyWork::Place::~Place() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  --shared_->in_all[kind_];
  // The address's entry goes with its last place, so the map grows with the places held, not with
  // the addresses ever seen.
  const auto found = shared_->by_address.find({kind_, address_});
  if (found != shared_->by_address.end() && --found->second == 0) shared_->by_address.erase(found);
}

bool HeavyWork::Place::cancelled() const { return cancelled_ || shared_->stopping; }

HeavyWork::HeavyWork(unsigned threads) : shared_(std::make_shared<Shared>()) {
  for (unsigned i = 0; i < threads; ++i)
    threads_.emplace_back([this] {
      name_this_thread("heavy work");
      run();
    });
}

HeavyWork::~HeavyWork() { stop(); }

std::shared_ptr<HeavyWork::Place> HeavyWork::admit(Kind kind, const std::string& address) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  if (shared_->stopping) return nullptr;
  int& in_all = shared_->in_all[kind];
  const auto found = shared_->by_address.find({kind, address});
  const int of_address = found == shared_->by_address.end() ? 0 : found->second;
  // Both bounds are checked before either count moves, so a refusal leaves nothing to undo: an
  // address holding 2 downloads is refused a third even when 4 of the 6 are free.
  if (in_all >= bound_in_all(kind) || of_address >= bound_per_address(kind)) return nullptr;
  ++in_all;
  ++shared_->by_address[{kind, address}];
  return std::make_shared<Place>(shared_, kind, address);
}

void HeavyWork::post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->stopping) return;
    shared_->jobs.push_back(std::move(job));
  }
  shared_->wake.notify_one();
}

void HeavyWork::stop() {
  // The jobs are destroyed after the lock is released: one may hold the last reference to its
  // Place, whose destructor locks this same mutex and would deadlock.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    // Set under the mutex, though atomic, so that a thread between testing the wait's condition
    // and falling asleep cannot miss the wake.
    shared_->stopping = true;
    dropped.swap(shared_->jobs);
  }
  shared_->wake.notify_all();
  // What the dropped jobs hold (their places, their clients' connections) goes here.
  dropped.clear();
  for (std::thread& thread : threads_)
    if (thread.joinable()) thread.join();
}

void HeavyWork::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(shared_->mutex);
      shared_->wake.wait(lock, [this] { return shared_->stopping || !shared_->jobs.empty(); });
      if (shared_->stopping) return;
      job = std::move(shared_->jobs.front());
      shared_->jobs.pop_front();
    }
    try {
      job();
    } catch (const std::exception& e) {
      log_error("answers", "%s", e.what());
    }
  }
}

}  // namespace hub
