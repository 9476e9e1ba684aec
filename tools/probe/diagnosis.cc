/*
 * Gathers evidence from datagrams and completed frames and turns it into findings. The datagram
 * methods only count; frame, tick and finish return what there is to say. A completed frame clears
 * the evidence and ends a silence, while tick compares the kernel's counters with the previous
 * reading and starts a silence once kSilence has passed. Flags and the set of said kinds keep a
 * lasting condition from being reported at every tick.
 */
#include "probe/diagnosis.h"

#include <algorithm>
#include <sstream>

#include "wire/wire_format.h"

namespace probe {
namespace {

// The system's UDP counters must have missed at least half of what the capture saw, and the
// capture must have seen a few, before a firewall is named: other traffic only adds to them.
constexpr std::uint64_t kFewDatagrams = 3;
// The UDP layer counts a datagram that reaches a socket only when a program reads it: while the
// viewer is stopped, its receive buffer fills without a count (which the growing queue shows).
// A firewall keeps the counts still second after second.
constexpr int kSuspectSeconds = 2;
// Frames judged before the byte order is named either way.
constexpr std::uint64_t kFramesToJudge = 3;

std::string join(const std::vector<std::string>& parts) {
  std::string text;
  for (const auto& p : parts) text += (text.empty() ? "" : ", ") + p;
  return text;
}

}  // namespace

// Taking the start as the latest frame lets tick measure the first silence from there.
Diagnosis::Diagnosis(const Setup& setup, capture::Time start) : setup_(setup), last_frame_(start) {}

void Diagnosis::add(std::vector<Finding>& out, const std::string& kind, const std::string& text) {
  out.push_back({kind, text});
}

void Diagnosis::port_datagram(const capture::Datagram& d, const wire::FrameAssembler& assembler) {
  using wire::Verdict;
  ++port_datagrams_;
  ++captured_since_tick_;
  switch (assembler.last_verdict()) {
    case Verdict::kEmpty:
    case Verdict::kOversize:
      ++bad_sizes_[d.length];
      break;
    case Verdict::kLongLast:
      ++long_last_;
      break;
    default:
      break;
  }
}

void Diagnosis::other_datagram(const capture::Datagram& d) {
  // The port is widened to 64 bits before the shift, since a shift by 32 would be undefined in a
  // 32-bit int. The address fills the low half.
  ++other_ports_[std::uint64_t{d.to.port} << 32 | d.from.address];
}

std::vector<Finding> Diagnosis::frame(const std::uint8_t* frame, capture::Time now) {
  std::vector<Finding> out;
  last_frame_ = now;
  any_frame_ = true;
  silent_ = false;
  // Forgetting the said kinds lets the next silence report them again, and the counts cleared with
  // them make it speak only of what came after this frame. The byte order tallies are kept.
  said_.clear();
  port_datagrams_ = long_last_ = 0;
  bad_sizes_.clear();
  other_ports_.clear();
  switch (judge_byte_order(roughness(frame))) {
    case ByteOrder::kSwapped:
      ++frames_swapped_;
      break;
    case ByteOrder::kRight:
      ++frames_right_;
      break;
    case ByteOrder::kCannotTell:
      break;
  }
  // Needs three swapped frames and a majority over the right ones: 3 against 3 says nothing yet, 4
  // against 3 does. Undecided frames count for neither side.
  if (!swap_said_ && frames_swapped_ >= kFramesToJudge && frames_swapped_ > frames_right_) {
    swap_said_ = true;
    add(out, "byte_swapped",
        std::to_string(frames_swapped_) + " of " + std::to_string(frames_swapped_ + frames_right_) +
            " frames look byte-swapped: their pixels are far smoother with the two bytes of "
            "each word exchanged; the sender must send every 16-bit word low byte first");
  }
  return out;
}

void Diagnosis::silence_findings(std::vector<Finding>& out) {
  const std::string port = std::to_string(setup_.port);
  auto once = [&](const std::string& kind, const std::string& text) {
    // insert tells whether the kind is new, so a finding keeps the counts it had when first said,
    // while other kinds can still follow at later ticks.
    if (said_.insert(kind).second) add(out, kind, text);
  };
  const std::string where = setup_.interface.empty() ? "" : " on " + setup_.interface;
  if (port_datagrams_ == 0) {
    once("silence", setup_.live ? "nothing arrived" + where + " for UDP port " + port + " in " +
                                      std::to_string(kSilence.count()) + " s"
                                : "the capture holds no datagram for UDP port " + port);
    if (setup_.live) {
      const auto addresses = local_ipv4_addresses(setup_.interface);
      once("addresses", (setup_.interface.empty() ? "listening on UDP port " + port + " of "
                                                  : setup_.interface + " has ") +
                            (addresses.empty() ? std::string("no IPv4 address") : join(addresses)) +
                            ": the sender must send to one of these");
    }
  } else {
    once("silence", "no frame completed for " + std::to_string(kSilence.count()) + " s; " +
                        std::to_string(port_datagrams_) + " datagrams arrived for UDP port " +
                        port);
  }
  if (!bad_sizes_.empty()) {
    std::vector<std::string> sizes;
    std::uint64_t total = 0;
    for (const auto& [length, count] : bad_sizes_) {
      total += count;
      // The map is ordered by length, so the six smallest sizes are listed; the total still covers
      // them all.
      if (sizes.size() < 6)
        sizes.push_back(std::to_string(count) + " of " + std::to_string(length) + " bytes");
    }
    once("bad_size", std::to_string(total) + " datagrams of sizes that cannot be slices (" +
                         join(sizes) + "): a slice is 1 to " +
                         std::to_string(wire::FULL_SLICE_READ_LIMIT) + " bytes");
  }
  if (long_last_ > 0)
    once("long_last",
         std::to_string(long_last_) +
             " frames broke at the last slice: " + std::to_string(wire::LAST_SLICE_READ_LIMIT + 1) +
             " to " + std::to_string(wire::FULL_SLICE_READ_LIMIT) +
             " bytes arrived where at most " + std::to_string(wire::LAST_SLICE_READ_LIMIT) +
             " belong; datagrams are lost, or the sender does not send " +
             std::to_string(wire::SLICE_COUNT) + " per frame");
  if (!other_ports_.empty()) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> busiest(other_ports_.begin(),
                                                                 other_ports_.end());
    // The map is ordered by port and address, so a copy is sorted by count to name the four
    // busiest pairs.
    std::sort(busiest.begin(), busiest.end(),
              [](const auto& a, const auto& b) { return a.second > b.second; });
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < busiest.size() && i < 4; ++i)
      parts.push_back("port " + std::to_string(busiest[i].first >> 32) + " from " +
                      capture::address_text(static_cast<std::uint32_t>(busiest[i].first)) + " (" +
                      std::to_string(busiest[i].second) + " datagrams)");
    once("other_port", "UDP traffic" + where + " for other ports: " + join(parts) +
                           "; is the sender's port " + port + "?");
  }
}

std::vector<Finding> Diagnosis::tick(capture::Time now, const std::optional<UdpCounters>& udp,
                                     std::optional<std::uint64_t> queued) {
  std::vector<Finding> out;
  const std::string port = std::to_string(setup_.port);
  // Differences need an earlier reading, so the first tick with counters only stores them.
  if (udp && udp_at_tick_ && setup_.live) {
    const std::uint64_t reached = udp->reached() - udp_at_tick_->reached();
    const std::uint64_t unheard = udp->no_ports - udp_at_tick_->no_ports;
    const std::uint64_t seen = captured_since_tick_;
    // Datagrams that wait in a socket nobody reads (a stopped viewer) are not counted yet.
    const bool waiting = queued && queued_at_tick_ && *queued > *queued_at_tick_;
    // With 10 datagrams seen, 4 taken in is suspect (8 < 10) and 5 is not. The interface is empty
    // when the probe has its own socket, and then this is never suspected.
    const bool missing =
        !setup_.interface.empty() && seen >= kFewDatagrams && 2 * reached < seen && !waiting;
    // One second that is not suspect, a quiet one included, starts the count again.
    suspect_seconds_ = missing ? suspect_seconds_ + 1 : 0;
    if (suspect_seconds_ >= kSuspectSeconds) {
      if (!firewall_said_)
        add(out, "firewall",
            std::to_string(seen) + " datagrams for UDP port " + port + " reached " +
                setup_.interface + " in the last second, but the system's UDP layer took in " +
                std::to_string(reached) +
                ": a firewall drops them (see nft list ruleset, iptables -L)");
      firewall_said_ = true;
    } else if (seen >= kFewDatagrams) {
      // Only a second with enough traffic allows the finding to be said again; a pause in the
      // sending leaves it as said.
      firewall_said_ = false;
    }
    // Datagrams for ports that nothing listens on: in capture mode for our port (the viewer is
    // not running), with our own socket for some other port (the sender's port is wrong).
    const bool ours = !setup_.interface.empty() && seen >= kFewDatagrams && 2 * unheard >= seen;
    // silent_ is updated further down, so this sees the state left by the previous tick and can
    // hold only from the tick after a silence began.
    const bool elsewhere = setup_.interface.empty() && silent_ && unheard > 0;
    if ((ours || elsewhere) && !unheard_said_) {
      unheard_said_ = true;
      add(out, "no_listener",
          ours ? "no program listens on UDP port " + port + ": the " + std::to_string(unheard) +
                     " datagrams for it in the last second were answered port-unreachable; is "
                     "the viewer running?"
               : std::to_string(unheard) +
                     " UDP datagrams arrived in the last second for ports that no program "
                     "listens on; is the sender's port " +
                     port + "?");
    }
  }
  if (udp) udp_at_tick_ = udp;
  // Stored even when unknown, so a growing queue is recognised only from two known readings in a
  // row.
  queued_at_tick_ = queued;
  captured_since_tick_ = 0;
  // Runs once per silence, and allows the missing listener to be named again in it.
  if (!silent_ && now - last_frame_ >= kSilence) {
    silent_ = true;
    unheard_said_ = false;
  }
  // Comes after the update above, so the tick that detects a silence also reports it.
  if (silent_) silence_findings(out);
  return out;
}

std::vector<Finding> Diagnosis::finish() {
  std::vector<Finding> out;
  // A run may end before kSilence has passed, so the silence is declared here; kinds that a tick
  // already said are not repeated.
  if (!any_frame_) {
    silent_ = true;
    silence_findings(out);
  }
  return out;
}

}  // namespace probe
