// What the sender tells the user about a run: a running status line and a closing summary, both
// on standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fault_injector.h"

namespace sender {

struct Progress {
  std::uint64_t frames = 0;
  std::uint64_t datagrams = 0;  // sent
  std::uint64_t bytes = 0;
  FaultCounts faults;
  std::uint64_t failed_sends = 0;  // datagrams the network refused for a while (not sent)
  int last_failure = 0;            // the error code of the latest of them
  std::uint64_t unsendable = 0;    // datagrams the system refused for what they are (skipped)
  int last_unsendable = 0;         // the error code of the latest of them
  std::uint64_t damaged = 0;       // replay: capture records too damaged to decode (skipped)
};

// "frames 120  datagrams 4680  29.9 fps", plus the fault counts when any fault happened, the
// failed sends when any failed ("39 sends failed: Network is unreachable") and the skipped
// datagrams when any was ("2 datagrams unsendable: Message too long").
std::string status_text(const Progress& progress, double fps);

// The last line of a run, for example
// "sent 300 frames (11700 datagrams, 11699700 bytes) to 127.0.0.1:2015 in 10.0 s, 30.0 fps, seed
// 7".
std::string summary_text(const Progress& progress, double seconds, double fps,
                         const std::string& target, std::uint32_t seed);

// The last line of a replay, for example
// "replayed 11700 datagrams (11699700 bytes, 300 frames) from field.pcap to 127.0.0.1:2015 in
// 10.0 s", with the damaged records skipped when there were any ("1 damaged record skipped").
std::string replay_summary_text(const Progress& progress, std::uint64_t frames,
                                const std::string& file, const std::string& target, double seconds);

// The status line is rewritten in place (carriage return, no line feed) a few times a second,
// and only when `live`: the output is a terminal and the user did not ask for quiet. Redirected
// output gets no status lines, only the summary.
class StatusLine {
 public:
  using Clock = std::chrono::steady_clock;

  StatusLine(std::FILE* out, bool live, Clock::time_point start);
  void update(const Progress& progress, Clock::time_point now);
  // Replaces the status line with `summary` and ends the line.
  void finish(const std::string& summary);
  // Puts `line` on a line of its own, where the status line was; the next update shows that
  // again below it.
  void note(const std::string& line);

 private:
  std::FILE* out_;
  bool live_;
  Clock::time_point last_time_;
  std::uint64_t last_frames_ = 0;
  std::size_t shown_ = 0;  // length of the status line on screen
};

}  // namespace sender
