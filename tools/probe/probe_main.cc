// frame-probe: what the network delivers of a frame stream, why nothing shows, and recordings.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include <opencv2/core/utils/logger.hpp>

#include "common/capture_file.h"
#include "common/command_line.h"
#include "intake/frame_assembler.h"
#include "intake/wire_format.h"
#include "probe/datagram_source.h"
#include "probe/diagnosis.h"
#include "probe/frame_export.h"
#include "probe/kernel_counters.h"
#include "probe/link_tally.h"
#include "probe/probe_options.h"
#include "probe/report.h"

namespace {

using namespace std::chrono_literals;
using capture::Time;

std::atomic<bool> stop_requested{false};

void request_stop(int) { stop_requested = true; }

double seconds_between(Time a, Time b) { return std::chrono::duration<double>(b - a).count(); }

class Probe {
 public:
  Probe(const probe::ProbeOptions& options, probe::DatagramSource& source)
      : options_(options), source_(source), report_(stdout, options.json) {
    if (!options.record.empty()) writer_ = std::make_unique<capture::CaptureWriter>(options.record);
    if (!options.export_folder.empty())
      exporter_ = std::make_unique<probe::FrameExporter>(options.export_folder, options.scale);
    if (source.live()) {
      drops_.emplace(options.port);
      begin(std::chrono::system_clock::now());
    }
  }

  void summary(const std::string& cut) {
    report_.summary(seconds_between(start_, end_), total_, cut);
  }

  // Runs to the end; returns how a cut file ended (empty otherwise).
  std::string run() {
    capture::Datagram d;
    for (;;) {
      if (stop_requested) break;
      const auto next = source_.next(d, 100ms);
      if (next == probe::DatagramSource::Next::kEnd) break;
      if (next == probe::DatagramSource::Next::kCut) {
        finish(last_);
        return source_.cut().empty() ? "the file ends inside a record" : source_.cut();
      }
      const Time now = next == probe::DatagramSource::Next::kDatagram
                           ? d.time
                           : std::chrono::system_clock::now();
      if (!diagnosis_) begin(now);
      if (options_.seconds > 0 && seconds_between(start_, now) >= options_.seconds) break;
      ticks_until(now);
      if (next == probe::DatagramSource::Next::kDatagram) take(d);
    }
    finish(source_.live() ? std::chrono::system_clock::now() : last_);
    return {};
  }

 private:
  void begin(Time start) {
    start_ = last_ = start;
    next_tick_ = start + 1s;
    diagnosis_.emplace(probe::Diagnosis::Setup{options_.port, options_.capture, source_.live()},
                       start);
  }

  void take(const capture::Datagram& d) {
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

    // A datagram that a capture cut short is pushed with zeros for its missing bytes: the
    // assembler needs the bytes that it may keep.
    const std::uint8_t* bytes = d.data;
    const std::size_t needed = std::min(d.length, wire::FULL_SLICE_READ_LIMIT);
    if (d.kept < needed) {
      padded_.assign(needed, 0);
      std::copy(d.data, d.data + d.kept, padded_.begin());
      bytes = padded_.data();
    }
    const auto outcome = assembler_.push(bytes, capture::as_received(d), frame_.data());
    interval_.count(assembler_, d.from);
    total_.count(assembler_, d.from);
    diagnosis_->port_datagram(d, assembler_);
    if (outcome == intake::Outcome::kComplete) {
      if (exporter_) exporter_->write(frame_.data(), total_.complete);
      for (const auto& f : diagnosis_->frame(frame_.data(), d.time)) report_.finding(f);
    }
  }

  // Closes every second that ended by `now`.
  void ticks_until(Time now) {
    while (now >= next_tick_) {
      std::optional<probe::UdpCounters> udp;
      std::optional<std::uint64_t> queued;
      if (drops_) {
        udp = probe::read_udp_counters();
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
      interval_ = probe::LinkTally{};
      interval_.sender = sender;
      next_tick_ += 1s;
    }
  }

  void finish(Time end) {
    if (!diagnosis_) begin(end);
    if (drops_) total_.kernel_drops = drops_->update();
    total_.capture_missed = source_.missed();
    for (const auto& f : diagnosis_->finish()) report_.finding(f);
    if (writer_) writer_->close();
    end_ = end;
  }

  const probe::ProbeOptions& options_;
  probe::DatagramSource& source_;
  probe::Report report_;
  std::unique_ptr<capture::CaptureWriter> writer_;
  std::unique_ptr<probe::FrameExporter> exporter_;
  std::optional<probe::PortDrops> drops_;
  std::optional<probe::Diagnosis> diagnosis_;
  intake::FrameAssembler assembler_;
  std::vector<std::uint8_t> frame_ = std::vector<std::uint8_t>(wire::FRAME_BYTES);
  std::vector<std::uint8_t> padded_;
  probe::LinkTally interval_, total_;
  Time start_, last_, end_, next_tick_;
  bool seen_any_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  try {
    const probe::ProbeCommandLine command = probe::parse_probe_command_line(argc, argv);
    if (!command.help.empty()) {
      std::fputs(command.help.c_str(), stdout);
      return 0;
    }
    const probe::ProbeOptions& options = command.options;
    const auto source = !options.read.empty()      ? probe::open_file(options.read)
                        : !options.capture.empty() ? probe::open_live_capture(options.capture)
                                                   : probe::open_socket(options.port);
    std::signal(SIGINT, request_stop);
    std::signal(SIGTERM, request_stop);
    Probe probe(options, *source);
    const std::string cut = probe.run();
    probe.summary(cut);
    if (!cut.empty()) {
      std::fprintf(stderr, "frame-probe: %s is cut short; the report covers what came before: %s\n",
                   options.read.c_str(), cut.c_str());
      return 2;
    }
    return 0;
  } catch (const tool::UsageError& e) {
    std::fprintf(stderr, "frame-probe: %s\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "frame-probe: %s\n", e.what());
    return 1;
  }
}
