#include "probe/probe_run.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "common/tool_error.h"
#include "wire/wire_format.h"

namespace probe {
namespace {

using namespace std::chrono_literals;
using capture::Time;

double seconds_between(Time a, Time b) { return std::chrono::duration<double>(b - a).count(); }

}  // namespace

ProbeRun::ProbeRun(const ProbeOptions& options, capture::DatagramSource& source, std::FILE* out,
                   const std::atomic<bool>& stop)
    : options_(options),
      source_(source),
      stop_(stop),
      report_(out, options.json),
      frame_(wire::FRAME_BYTES) {
  if (!options.record.empty()) writer_ = std::make_unique<capture::CaptureWriter>(options.record);
  if (!options.export_folder.empty())
    exporter_ = std::make_unique<FrameExporter>(options.export_folder, options.scale);
  if (source.live()) {
    drops_.emplace(options.port);
    live_start_ = net::MonotonicClock::now();
    begin(std::chrono::system_clock::now());
  }
}

void ProbeRun::summary(const std::string& cut) {
  report_.summary(live_start_ ? std::chrono::duration<double>(live_end_ - *live_start_).count()
                              : seconds_between(start_, end_),
                  total_, cut);
}

double ProbeRun::seconds_so_far(Time now) const {
  return live_start_
             ? std::chrono::duration<double>(net::MonotonicClock::now() - *live_start_).count()
             : seconds_between(start_, now);
}

std::string ProbeRun::run() {
  capture::Datagram d;
  // A stop request still takes what had arrived by then, so that a probe stopped right after a
  // sender ends reports all it sent; a source that keeps delivering is cut off after a second.
  std::optional<std::chrono::steady_clock::time_point> stop_by;
  for (;;) {
    if (stop_ && !stop_by) stop_by = std::chrono::steady_clock::now() + 1s;
    capture::DatagramSource::Next next;
    try {
      next = source_.next(d, stop_by ? 0ms : 100ms);
    } catch (const tool::SystemError&) {
      finish(source_.live() ? std::chrono::system_clock::now() : last_);
      throw;
    }
    if (next == capture::DatagramSource::Next::kEnd) break;
    if (stop_by && (next == capture::DatagramSource::Next::kIdle ||
                    std::chrono::steady_clock::now() >= *stop_by))
      break;
    if (next == capture::DatagramSource::Next::kCut) {
      finish(last_);
      return source_.cut().empty() ? "the file ends inside a record" : source_.cut();
    }
    const Time now = next == capture::DatagramSource::Next::kDatagram
                         ? d.time
                         : std::chrono::system_clock::now();
    if (!diagnosis_) begin(now);
    if (options_.seconds > 0 && seconds_so_far(now) >= options_.seconds) break;
    ticks_until(now);
    if (next == capture::DatagramSource::Next::kDatagram) take(d);
  }
  finish(source_.live() ? std::chrono::system_clock::now() : last_);
  return {};
}

void ProbeRun::begin(Time start) {
  start_ = last_ = start;
  next_tick_ = start + 1s;
  diagnosis_.emplace(Diagnosis::Setup{options_.port, options_.capture, source_.live()}, start);
}

void ProbeRun::take(const capture::Datagram& d) {
  if (d.to.port != options_.port) {
    diagnosis_->other_datagram(d);
    return;
  }
  if (writer_) writer_->write(d);
  if (seen_any_) {
    const auto gap = std::chrono::duration_cast<std::chrono::nanoseconds>(d.time - last_);
    interval_.gap(gap);
    total_.gap(gap);
  }
  seen_any_ = true;
  last_ = std::max(last_, d.time);

  // A datagram that a capture cut short is pushed with zeros for its missing bytes.
  const auto outcome = assembler_.push(capture::bytes_to_assemble(d, padded_),
                                       capture::as_received(d), frame_.data());
  interval_.count(assembler_, d.from);
  total_.count(assembler_, d.from);
  diagnosis_->port_datagram(d, assembler_);
  if (outcome == wire::Outcome::kComplete) {
    if (exporter_) exporter_->write(frame_.data(), total_.complete);
    for (const auto& f : diagnosis_->frame(frame_.data(), d.time)) report_.finding(f);
  }
}

// Closes every second that ended by `now`. Of a span of quiet seconds (a file with a pause of
// hours, a capture whose host clock was set mid-way, a clock stepped forward) only the first
// and the last are closed: ticking through each of them would hold the probe for minutes. A
// clock set back by more than a second closes the second in progress and starts the seconds
// again from `now`: waiting for the old time to come round again would leave the report silent
// for as long.
void ProbeRun::ticks_until(Time now) {
  if (now < next_tick_ - 2s) {
    close_second();
    next_tick_ = now + 1s;
    return;
  }
  while (now >= next_tick_) {
    close_second();
    next_tick_ +=
        std::max<Time::duration>(1s, std::chrono::floor<std::chrono::seconds>(now - next_tick_));
  }
}

void ProbeRun::close_second() {
  std::optional<UdpCounters> udp;
  std::optional<std::uint64_t> queued;
  if (drops_) {
    udp = read_udp_counters();
    const auto drops = drops_->update();
    interval_.kernel_drops.reset();
    if (drops && total_.kernel_drops)
      interval_.kernel_drops = *drops - *total_.kernel_drops;
    else if (drops)
      interval_.kernel_drops = *drops;
    total_.kernel_drops = drops;
    if (drops) queued = drops_->queued();
  }
  // A file's quiet seconds have nothing to say; live, a line a second shows the probe runs.
  if (source_.live() || interval_.datagrams > 0)
    report_.interval(seconds_between(start_, next_tick_), interval_);
  for (const auto& f : diagnosis_->tick(next_tick_, udp, queued)) report_.finding(f);
  const auto sender = interval_.sender;
  interval_ = LinkTally{};
  interval_.sender = sender;
}

void ProbeRun::finish(Time end) {
  if (!diagnosis_) begin(end);
  if (drops_) total_.kernel_drops = drops_->update();
  total_.capture_missed = source_.missed();
  total_.damaged_records = source_.damaged();
  for (const auto& f : diagnosis_->finish()) report_.finding(f);
  if (writer_) writer_->close();
  end_ = end;
  live_end_ = net::MonotonicClock::now();
}

}  // namespace probe
