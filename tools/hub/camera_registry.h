// The hub's cameras: every IPv4 address that sends to the port is one camera, with its own frame
// assembler and link health. Pure logic fed one datagram at a time, so that it is tested without
// sockets; the intake owns it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/udp_packet.h"
#include "wire/frame_assembler.h"

namespace hub {

// A camera's link health as /cameras.json shows it.
struct CameraHealth {
  std::string id;            // the name, else the address
  std::string address;       // dotted IPv4
  std::string name;          // from --name; empty without one
  bool live = false;         // false: "no signal", silent for kNoSignalAfter
  double fps = 0;            // frames completed in the last second
  std::uint64_t frames = 0;  // complete frames since the camera was first heard
  std::uint64_t broken = 0;  // frames discarded as broken
  std::uint64_t datagrams = 0;
  double longest_gap_ms = 0;  // between two of its datagrams, since it was first heard
  // Datagrams the kernel dropped for the hub's socket while this camera sent: the kernel does
  // not say whose they were.
  std::uint64_t kernel_drops = 0;
  capture::Time last_seen{};  // arrival of its latest datagram
};

class CameraRegistry {
 public:
  static constexpr std::chrono::milliseconds kNoSignalAfter{2000};
  // Senders past this many are ignored, so that datagrams from made-up addresses cannot grow
  // the registry without bound.
  static constexpr std::size_t kMaxCameras = 256;

  // `names`: camera names by IPv4 address (host order).
  explicit CameraRegistry(std::map<std::uint32_t, std::string> names = {});

  // A frame that the latest push completed; valid until the next push.
  struct Completed {
    const std::string& camera_id;
    std::uint64_t number;  // per camera, from 1
    const std::vector<std::uint8_t>& rgb565;
  };

  // Feeds one datagram to its sender's camera, made on its first datagram of a slice's size
  // (1 to FULL_SLICE_READ_LIMIT bytes). A camera whose
  // sender comes back on another source port (a board that rebooted) gets a fresh assembler at
  // once, so that its next frame is taken whole. The bytes of a datagram that a capture cut
  // short count as zeros.
  std::optional<Completed> push(const capture::Datagram& datagram);

  // Every camera, in the order first heard, as of `now` (on the arrival clock).
  std::vector<CameraHealth> health(capture::Time now) const;

  std::size_t size() const { return cameras_.size(); }

 private:
  struct Camera {
    std::uint32_t address = 0;
    std::string id;
    std::string name;
    std::uint16_t port = 0;
    std::unique_ptr<wire::FrameAssembler> assembler;
    std::vector<std::uint8_t> frame;
    std::uint64_t frames = 0;
    std::uint64_t broken_before = 0;  // by the assemblers of earlier source ports
    std::uint64_t datagrams = 0;
    std::uint64_t kernel_drops = 0;
    std::uint32_t drops_seen = 0;  // the socket's drop count at its latest datagram
    std::chrono::nanoseconds longest_gap{0};
    capture::Time last_seen{};
    std::deque<capture::Time> recent;  // completions within the last second
  };

  Camera& camera_for(const capture::Datagram& datagram);

  std::map<std::uint32_t, std::string> names_;
  std::vector<std::unique_ptr<Camera>> cameras_;  // in the order first heard
  std::map<std::uint32_t, Camera*> by_address_;
  std::vector<std::uint8_t> padded_;
};

}  // namespace hub
