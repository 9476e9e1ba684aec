// One run of the probe: datagrams from a source, through the frame assembler, into the report's
// lines a second, its findings and its summary; recorded and exported on the way when asked.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/capture_file.h"
#include "common/datagram_source.h"
#include "probe/diagnosis.h"
#include "probe/frame_export.h"
#include "probe/kernel_counters.h"
#include "probe/link_tally.h"
#include "probe/probe_options.h"
#include "probe/report.h"
#include "wire/frame_assembler.h"

namespace probe {

class ProbeRun {
 public:
  // Reports on `out`. `stop` ends the run at the next datagram or wait (a signal sets it).
  // Throws tool::UsageError when the recording or the export folder cannot be opened.
  ProbeRun(const ProbeOptions& options, capture::DatagramSource& source, std::FILE* out,
           const std::atomic<bool>& stop);

  // Runs to the end; returns how a cut file ended (empty otherwise). A source that fails throws
  // its tool::SystemError once the run is finished, so that summary() covers what came before.
  std::string run();
  void summary(const std::string& cut);

 private:
  void begin(capture::Time start);
  void take(const capture::Datagram& d);
  void ticks_until(capture::Time now);
  // Reports the second that ends at next_tick_ and starts a new tally.
  void close_second();
  void finish(capture::Time end);
  // Seconds since the start: live on the monotonic clock, so that a wall clock stepped either
  // way neither ends a run early nor holds it; from a file, of the file's time up to `now`.
  double seconds_so_far(capture::Time now) const;

  const ProbeOptions& options_;
  capture::DatagramSource& source_;
  const std::atomic<bool>& stop_;
  Report report_;
  std::unique_ptr<capture::CaptureWriter> writer_;
  std::unique_ptr<FrameExporter> exporter_;
  std::optional<PortDrops> drops_;
  std::optional<Diagnosis> diagnosis_;
  wire::FrameAssembler assembler_;
  std::vector<std::uint8_t> frame_;
  std::vector<std::uint8_t> padded_;
  LinkTally interval_, total_;
  capture::Time start_, last_, end_, next_tick_;
  std::optional<net::MonotonicClock::time_point> live_start_;  // live sources only
  net::MonotonicClock::time_point live_end_{};
  bool seen_any_ = false;
};

}  // namespace probe
