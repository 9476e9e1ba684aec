// Findings: why nothing shows. When no frame has completed for kSilence, the probe says what it
// knows, one finding per line: that nothing arrives and where it listens, traffic for other
// ports, datagrams of sizes that cannot be slices, frames broken at the last slice, datagrams that
// the kernel refused. A firewall that drops the port's datagrams (seen in capture mode) and
// frames that look byte-swapped are reported whenever they are seen.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/udp_packet.h"
#include "probe/byte_order.h"
#include "probe/kernel_counters.h"
#include "wire/frame_assembler.h"

namespace probe {

struct Finding {
  std::string kind;  // one word for scripts: "silence", "addresses", "firewall", ...
  std::string text;  // one line for people
};

class Diagnosis {
 public:
  static constexpr std::chrono::seconds kSilence{3};

  struct Setup {
    std::uint16_t port = 0;
    std::string interface;  // capture mode: the interface; empty: the probe's own socket
    bool live = true;       // false: reading a file; the kernel's counters mean nothing then
  };
  Diagnosis(const Setup& setup, capture::Time start);

  // A datagram for the port, after the assembler took its verdict on it.
  void port_datagram(const capture::Datagram& d, const wire::FrameAssembler& assembler);
  // A UDP datagram for another port (capture mode and files only).
  void other_datagram(const capture::Datagram& d);
  // A frame that completed: `frame` holds wire::FRAME_BYTES bytes.
  std::vector<Finding> frame(const std::uint8_t* frame, capture::Time now);
  // Once a second: the findings that are new. `udp` is the system's UDP counters now, `queued`
  // the bytes waiting in the port's sockets now, when known.
  std::vector<Finding> tick(capture::Time now, const std::optional<UdpCounters>& udp,
                            std::optional<std::uint64_t> queued);
  // At the end of a run in which no frame completed, however short: what is not yet said.
  std::vector<Finding> finish();

 private:
  void silence_findings(std::vector<Finding>& out);
  void add(std::vector<Finding>& out, const std::string& kind, const std::string& text);

  Setup setup_;
  capture::Time last_frame_;
  bool any_frame_ = false;
  bool silent_ = false;         // in a silence: no frame for kSilence
  std::set<std::string> said_;  // kinds already said in this silence
  // Since the latest frame (or the start):
  std::uint64_t port_datagrams_ = 0;
  std::map<std::size_t, std::uint64_t> bad_sizes_;  // length -> datagrams
  std::uint64_t long_last_ = 0;
  std::map<std::uint64_t, std::uint64_t> other_ports_;  // port << 32 | source address -> count
  // Capture mode, between ticks: the port's datagrams seen and the UDP layer's count then.
  std::uint64_t captured_since_tick_ = 0;
  std::optional<UdpCounters> udp_at_tick_;
  std::optional<std::uint64_t> queued_at_tick_;
  int suspect_seconds_ = 0;  // seconds in a row in which the UDP layer missed the port's datagrams
  bool firewall_said_ = false;
  bool unheard_said_ = false;
  // Byte order, over the whole run.
  std::uint64_t frames_swapped_ = 0;
  std::uint64_t frames_right_ = 0;
  bool swap_said_ = false;
};

}  // namespace probe
