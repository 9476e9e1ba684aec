#include "hub/intake/receive_plan.h"

#include <algorithm>
#include <cstdio>

#include "hub/intake/camera_registry.h"
#include "wire/wire_format.h"

namespace hub {

namespace {

// What one frame's datagrams take in the kernel's receive queue: Linux books each datagram of a
// frame at 2304 bytes on loopback and Ethernet alike (its buffer, not its payload).
constexpr std::size_t kQueuedBytesPerFrame = std::size_t{wire::SLICE_COUNT} * 2304;
#ifdef _WIN32
// Winsock books the size asked for and reports it as it is.
constexpr std::size_t kBookedPerAsked = 1;
#else
// Linux books twice the size asked for.
constexpr std::size_t kBookedPerAsked = 2;
#endif
// Frames per camera that the buffer holds: every camera's frame arriving at once, and the next
// while the intake takes the first.
constexpr std::size_t kFramesHeld = 2;
constexpr std::size_t kMaxDefaultSockets = 4;

double mib(double bytes) { return bytes / (1024.0 * 1024.0); }

}  // namespace

std::size_t cameras_held(int booked) {
  return static_cast<std::size_t>(std::max(booked, 0)) / (kQueuedBytesPerFrame * kFramesHeld);
}

std::size_t default_receive_sockets(unsigned cores, bool can_share_port) {
  if (!can_share_port) return 1;
  return std::clamp<std::size_t>(cores, 1, kMaxDefaultSockets);
}

ReceivePlan plan_receiving(std::size_t sockets) {
  ReceivePlan plan;
  plan.sockets = std::max<std::size_t>(sockets, 1);
  const std::size_t table = CameraRegistry::kMaxCameras;
  const std::size_t share = (table + plan.sockets - 1) / plan.sockets;
  // The system hashes each sender to a socket: 256 cameras over 4 sockets put 75 or so on the
  // fullest, not 64. Half again covers that with room to spare.
  plan.cameras_each = plan.sockets == 1 ? table : std::min(table, share + share / 2);
  const std::size_t booked = plan.cameras_each * kFramesHeld * kQueuedBytesPerFrame;
  plan.asked = static_cast<int>(booked / kBookedPerAsked);
  plan.booked = static_cast<int>(booked);
  return plan;
}

ReceiveReport receive_report(const ReceivePlan& plan, unsigned port,
                             const std::vector<int>& granted) {
  const int least = granted.empty() ? 0 : *std::min_element(granted.begin(), granted.end());
  char sockets[160];
  if (plan.sockets == 1)
    std::snprintf(sockets, sizeof sockets, "UDP port %u on one socket", port);
  else
    std::snprintf(sockets, sizeof sockets,
                  "UDP port %u on %zu sockets that share it, each drained by a thread of its own",
                  port, plan.sockets);
  char share[160];
  if (plan.sockets == 1)
    std::snprintf(share, sizeof share, "two frames of each of the %zu cameras the hub admits",
                  plan.cameras_each);
  else
    std::snprintf(share, sizeof share,
                  "two frames of each of %zu cameras, its share of the %zu the hub admits with "
                  "room for an uneven share",
                  plan.cameras_each, CameraRegistry::kMaxCameras);
  char line[640];
  ReceiveReport report;
  if (least >= plan.booked) {
    std::snprintf(line, sizeof line,
                  "receiving on %s; asked %s for a receive buffer of %.1f MiB (%s), the kernel "
                  "gave %.1f MiB",
                  sockets, plan.sockets == 1 ? "it" : "each", mib(plan.booked), share, mib(least));
  } else {
    report.short_of_plan = true;
    const std::size_t held = cameras_held(least);
    std::snprintf(line, sizeof line,
                  "receiving on %s; asked %s for a receive buffer of %.1f MiB (%s), the kernel "
                  "gave %.1f MiB: room for the frames of %zu cameras arriving at once, not %zu; "
                  "raise net.core.rmem_max to %d (sysctl -w net.core.rmem_max=%d) or run as root",
                  sockets, plan.sockets == 1 ? "it" : "each", mib(plan.booked), share, mib(least),
                  held * plan.sockets,
                  std::min(plan.cameras_each * plan.sockets, CameraRegistry::kMaxCameras),
                  plan.asked, plan.asked);
  }
  report.line = line;
  return report;
}

}  // namespace hub
