// How the hub receives on its port: how many sockets share it (each drained by a thread of its
// own, so that a busy machine that keeps one thread off the CPU leaves the others receiving),
// and the receive buffer each asks for before any camera has come, so that every camera of a
// full table (CameraRegistry::kMaxCameras) may send its frames at the same moment from the
// first. Pure: the sockets are opened by capture::open_sockets.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace hub {

struct ReceivePlan {
  std::size_t sockets = 1;
  // The cameras each socket's buffer holds two frames of: its share of the table, with room
  // for the system's hash giving it more than its share.
  std::size_t cameras_each = 0;
  // Asked for each socket (SO_RCVBUF; Linux books twice this and reports that).
  int asked = 0;
  // What the system books for that ask, as it reports it.
  int booked = 0;
};

// The sockets when the command line names none: one per core, at most 4 (the intake's work is
// light, and each socket costs a thread), 1 where the system cannot share a port.
std::size_t default_receive_sockets(unsigned cores, bool can_share_port);

// The plan for `sockets` sockets (at least 1).
ReceivePlan plan_receiving(std::size_t sockets);

// What the hub says once its sockets are open, each having been granted `granted` (as the
// system reports it): a line for standard output when every socket holds its share, else a
// warning that says how to get it (net.core.rmem_max, or root).
struct ReceiveReport {
  std::string line;
  bool short_of_plan = false;
};
ReceiveReport receive_report(const ReceivePlan& plan, unsigned port,
                             const std::vector<int>& granted);

// The cameras whose frames a buffer that the system books at `booked` bytes holds at once.
std::size_t cameras_held(int booked);

}  // namespace hub
