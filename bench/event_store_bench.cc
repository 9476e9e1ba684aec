// What frame-hub's retention costs the events' database, for databases of 1000 to 50000 events
// with a 20 KiB clip each (a week of a busy hub's events): one pass's look at every event
// (EventStore::retained), and the time the motion outlets take to keep an event (its start and
// end, as the workers write them) alone and while passes run back to back beside them.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "hub/events/event_store.h"

namespace {

using namespace std::chrono_literals;

// A database of `events` events, made once per size for every benchmark, deleted at the end.
class Databases {
 public:
  ~Databases() {
    for (const auto& [events, path] : paths_)
      for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
  }
  const std::string& of(std::int64_t events) {
    std::string& path = paths_[events];
    if (!path.empty()) return path;
    path = "/tmp/frame-hub-bench-events-" + std::to_string(::getpid()) + "-" +
           std::to_string(events) + ".db";
    hub::EventStore store(path);
    const auto base = std::chrono::system_clock::now() - 24h * 7;
    const std::string clip(20 * 1024, 'c');
    for (std::int64_t i = 0; i < events; ++i) {
      const hub::MotionEvent event{"porch", base + i * 10s, base + i * 10s + 5s, 0.1, nullptr, {}};
      store.started(event);
      store.ended(event);
      store.attach_clip(event.camera, event.start, clip);
    }
    return path;
  }

 private:
  std::map<std::int64_t, std::string> paths_;
};
Databases databases;

void BM_EventsRetained(benchmark::State& state) {
  hub::EventStore store(databases.of(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(store.retained());
}
BENCHMARK(BM_EventsRetained)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

// An event kept (started, then ended), with range(1) passes running beside it or none.
void BM_EventKept(benchmark::State& state) {
  hub::EventStore store(databases.of(state.range(0)));
  std::atomic<bool> stop{false};
  std::thread passes;
  if (state.range(1) != 0)
    passes = std::thread([&] {
      while (!stop) benchmark::DoNotOptimize(store.retained());
    });
  auto start = std::chrono::system_clock::now();
  for (auto _ : state) {
    start += 10s;
    const hub::MotionEvent event{"gate", start, start + 5s, 0.1, nullptr, {}};
    store.started(event);
    store.ended(event);
  }
  stop = true;
  if (passes.joinable()) passes.join();
}
BENCHMARK(BM_EventKept)
    ->Args({50000, 0})
    ->Args({50000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
