#include "hub/intake/intake.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <thread>

#include "common/stop_bell.h"
#include "hub/base/log.h"
#include "hub/base/thread_name.h"

namespace hub {

using namespace std::chrono_literals;

Intake::Intake(std::vector<capture::DatagramSource*> sources, std::uint16_t port, int scale,
               std::map<std::uint32_t, std::string> names, Workers& workers, const Clock& clock)
    : sources_(std::move(sources)),
      port_(port),
      scale_(scale),
      registry_(std::move(names)),
      clock_(clock),
      work_(workers) {}

void Intake::rename(std::map<std::uint32_t, std::string> names) {
  std::lock_guard<std::mutex> lock(mutex_);
  registry_.rename(std::move(names));
}

RegistryHealth Intake::health() const {
  const auto now = clock_.steady();
  RegistryHealth health;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    health = registry_.health(now);
  }
  // Every socket, also one that has taken nothing yet; none for a capture or a file.
  if (!sources_.front()->receive_buffer()) {
    health.sockets.clear();
    return health;
  }
  health.sockets.resize(std::max(health.sockets.size(), sources_.size()));
  for (std::size_t i = 0; i < health.sockets.size(); ++i) {
    health.sockets[i].index = static_cast<std::uint16_t>(i);
    if (i < sources_.size()) health.sockets[i].receive_buffer = *sources_[i]->receive_buffer();
  }
  return health;
}

void Intake::run(const std::atomic<bool>& stop, bool stop_rings_bell) {
  // However the loops end (a receive that fails throws), no publish outlives them: the outlets
  // may go next.
  struct CloseWork {
    WorkGroup& work;
    ~CloseWork() { work.close(); }
  } close_work{work_};
  std::vector<std::exception_ptr> failures(sources_.size());
  const auto serve_or_fail = [&](std::size_t i) {
    // "intake 1", ...: the thread of socket 1, told apart in top and perf (and by the tests that
    // hold one up).
    if (i > 0) name_this_thread(("intake " + std::to_string(i)).c_str());
    try {
      serve(*sources_[i], stop, stop_rings_bell);
    } catch (...) {
      failures[i] = std::current_exception();
      failed_ = true;
      // The others wake for it as for a stop: the hub ends either way.
      if (stop_rings_bell) tool::StopBell::process().ring();
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < sources_.size(); ++i) threads.emplace_back(serve_or_fail, i);
  serve_or_fail(0);
  for (std::thread& thread : threads) thread.join();
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

void Intake::serve(capture::DatagramSource& source, const std::atomic<bool>& stop,
                   bool stop_rings_bell) {
  using Next = capture::DatagramSource::Next;
  std::vector<capture::Datagram> datagrams;
  std::vector<Completion> completions;
  std::optional<capture::Timeline> first_in_file;
  const auto start = std::chrono::steady_clock::now();
  bool file_ended = false;
  // Without the bell, the stop is looked at between waits.
  const std::chrono::milliseconds wait =
      stop_rings_bell && source.wakes_for_stop() ? std::chrono::milliseconds(-1) : 100ms;
  while (!stop && !failed_) {
    if (file_ended) {
      std::this_thread::sleep_for(100ms);
      continue;
    }
    const Next next = source.next_batch(datagrams, wait);
    if (next == Next::kEnd || next == Next::kCut) {
      file_ended = true;
      const std::string cut = source.cut();
      if (on_file_end_)
        on_file_end_(next == Next::kEnd ? std::string()
                     : cut.empty()      ? std::string("the file ends inside a record")
                                        : cut);
    }
    if (next != Next::kDatagram) continue;
    if (!source.live()) {
      // Paced on the file's timeline, as a replay is: a clock set back in the file costs no time
      // and a jump forward a few seconds, not the size of the jump. A file gives one datagram at
      // a time.
      capture::Datagram& datagram = datagrams.front();
      if (datagram.to.port != port_) continue;
      if (!first_in_file) first_in_file = datagram.timeline;
      const auto due = start + (datagram.timeline - *first_in_file);
      while (!stop && std::chrono::steady_clock::now() < due)
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            due - std::chrono::steady_clock::now(), 100ms));
      datagram.time = capture::Time::clock::now();
      datagram.timeline = capture::Timeline::clock::now();
    }
    take(datagrams, completions);
  }
}

void Intake::take(const std::vector<capture::Datagram>& datagrams,
                  std::vector<Completion>& completions) {
  completions.clear();
  std::optional<std::string> notice;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const capture::Datagram& datagram : datagrams) {
      if (datagram.to.port != port_) continue;
      const auto completed = registry_.push(datagram);
      if (!completed) continue;
      Completion completion;
      if (!completed->evicted.empty()) {
        lanes_.erase(completed->evicted);
        completion.evicted = completed->evicted;
      }
      // Most datagrams complete nothing: only a complete frame costs an allocation.
      completion.frame = std::make_shared<CameraFrame>();
      completion.frame->camera_id = completed->camera_id;
      completion.frame->number = completed->number;
      completion.frame->rgb565 = completed->rgb565;
      completion.frame->convert_when_asked(scale_);
      auto& lane = lanes_[completed->camera_id];
      if (!lane) lane = std::make_shared<Lane>();
      completion.lane = lane;
      completions.push_back(std::move(completion));
    }
    if (!datagrams.empty()) notice = registry_.refusal_notice(datagrams.back().timeline);
  }
  if (notice) log_warning("intake", "%s", notice->c_str());
  for (Completion& completion : completions) {
    // Every outlet forgets the camera that made room before the newcomer's first frame.
    if (!completion.evicted.empty())
      for (FrameSink* sink : sinks_) sink->forget(completion.evicted);
    completion.frame->completed = std::chrono::steady_clock::now();
    const auto offered = completion.lane->offer(std::move(completion.frame));
    if (offered.replaced) ++skipped_;
    if (offered.started)
      work_.run_lane(completion.lane,
                     [this](std::shared_ptr<CameraFrame> next) { publish(std::move(next)); });
  }
}

void Intake::publish(std::shared_ptr<CameraFrame> frame) const {
  const std::shared_ptr<const CameraFrame> shared = std::move(frame);
  for (FrameSink* sink : sinks_) sink->publish(shared);
}

}  // namespace hub
