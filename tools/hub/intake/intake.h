// The hub's intake: datagrams from a source, through each camera's assembler, to every outlet as
// a CameraFrame, whose picture the first outlet that needs it makes, once for all of them. The
// intake's thread only receives and assembles: each frame is handed to the outlets on the
// workers, so that the thread is back at the socket at once.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/datagram_source.h"
#include "hub/base/clock.h"
#include "hub/base/frame_sink.h"
#include "hub/base/latest_only.h"
#include "hub/base/workers.h"
#include "hub/intake/camera_registry.h"

namespace hub {

class Intake {
 public:
  // `sources`: one (a socket, a capture or a file), or several sockets that share the port
  // (capture::open_sockets), each drained by a thread of its own. `port`: datagrams to other
  // ports (which a capture also sees) are left out. `scale`: the pictures' size as a multiple
  // of the frame's. `clock` (which must outlive the intake) is the moment health() judges the
  // cameras at, on the datagrams' monotonic timeline.
  Intake(std::vector<capture::DatagramSource*> sources, std::uint16_t port, int scale,
         std::map<std::uint32_t, std::string> names, Workers& workers,
         const Clock& clock = real_clock());
  Intake(capture::DatagramSource& source, std::uint16_t port, int scale,
         std::map<std::uint32_t, std::string> names, Workers& workers,
         const Clock& clock = real_clock())
      : Intake(std::vector<capture::DatagramSource*>{&source}, port, scale, std::move(names),
               workers, clock) {}

  // Outlets added before run() only.
  void add_sink(FrameSink& sink) { sinks_.push_back(&sink); }

  // Called on the intake's thread when a file ends: with an empty string at its end, else with
  // how it was cut short.
  void on_file_end(std::function<void(const std::string& cut)> call) {
    on_file_end_ = std::move(call);
  }

  // Reads until `stop` is set, the first source on the calling thread and each other on a
  // thread of its own; returns once they have ended and the last frame's publish with them.
  // A receive that fails on any of them ends them all and is thrown here. A file is
  // served with its timing: each datagram when as much time has passed since the first as in the
  // file; its datagrams then count as arriving now. A camera that makes room for another is
  // forgotten by every outlet before the newcomer's first frame is published; senders refused as
  // cameras are said on standard error. After a file's end its cameras fall silent and the hub
  // serves on until `stop`.
  // With `stop_rings_bell` (the process's StopBell rings whenever `stop` is set: a stop request
  // through tool::on_stop_request), a socket's thread waits for datagrams without a limit;
  // otherwise it looks at `stop` every 100 ms.
  void run(const std::atomic<bool>& stop, bool stop_rings_bell = false);

  // The cameras', senders' and receive sockets' health now; safe from any thread.
  RegistryHealth health() const;
  // New names by IPv4 address (host order), each taken with the camera's next complete frame
  // (CameraRegistry::rename); safe from any thread.
  void rename(std::map<std::uint32_t, std::string> names);
  // Frames completed and never published: a camera's next frame came before a worker took the
  // one before (the workers behind). No outlet has them, the recorder neither. Safe from any
  // thread.
  std::uint64_t skipped() const { return skipped_; }

 private:
  using Lane = LatestOnly<std::shared_ptr<CameraFrame>>;

  // A frame completed, and the camera whose place its camera took (empty: none).
  struct Completion {
    std::string evicted;
    std::shared_ptr<CameraFrame> frame;
    std::shared_ptr<Lane> lane;
  };

  // Serves one source until `stop` or `failed_`.
  void serve(capture::DatagramSource& source, const std::atomic<bool>& stop, bool stop_rings_bell);
  // Feeds what came together to the registry under one lock, then hands the frames on.
  void take(const std::vector<capture::Datagram>& datagrams, std::vector<Completion>& completions);
  // Hands the frame to every outlet; on a worker.
  void publish(std::shared_ptr<CameraFrame> frame) const;

  std::vector<capture::DatagramSource*> sources_;
  std::uint16_t port_;
  int scale_;
  std::vector<FrameSink*> sinks_;
  std::function<void(const std::string&)> on_file_end_;
  mutable std::mutex mutex_;  // guards registry_ and lanes_
  CameraRegistry registry_;
  const Clock& clock_;
  // Per camera, frames are published in order and only the newest waits for a worker.
  std::map<std::string, std::shared_ptr<Lane>> lanes_;
  std::atomic<bool> failed_{false};  // a source's receive failed: the others end too
  std::atomic<std::uint64_t> skipped_{0};
  WorkGroup work_;
};

}  // namespace hub
