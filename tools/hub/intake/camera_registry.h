// The hub's cameras: an IPv4 address that sends to the port becomes a camera once it has
// completed a frame. Before that it is a sender, with its own frame assembler and counts, listed
// apart: datagrams from any number of addresses make no camera and cost bounded memory. Pure
// logic fed one datagram at a time, so that it is tested without sockets; the intake owns it.
//
// Health (live or no signal, frames per second, the longest gap) runs on the monotonic arrival
// of each datagram, which no step of the wall clock moves; the wall clock only says when a
// camera was last seen.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/udp_packet.h"
#include "hub/base/log.h"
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
  // Datagrams the kernel dropped for the receive socket this camera's datagrams come in on,
  // while it sent there: the kernel does not say whose they were, so every camera on that socket
  // shares them (those on the hub's other sockets do not).
  std::uint64_t kernel_drops = 0;
  std::uint16_t socket = 0;   // the receive socket its latest datagram came in on
  capture::Time last_seen{};  // arrival of its latest datagram, on the wall clock
};

// A sender that has not completed a frame (yet): junk, or a camera starting.
struct SenderHealth {
  std::string address;  // dotted IPv4
  std::uint64_t datagrams = 0;
  capture::Time last_seen{};  // arrival of its latest datagram, on the wall clock
};

// One of the receive sockets on the port, as its datagrams told.
struct SocketHealth {
  std::uint16_t index = 0;
  std::uint64_t datagrams = 0;
  // Datagrams the kernel dropped for it, its receive buffer full, since it was opened: as its
  // latest datagram told, so drops after that show with the next one.
  std::uint64_t kernel_drops = 0;
  std::size_t cameras = 0;  // whose latest datagram came in on it
  // The bytes the system queues for it, as Linux reports SO_RCVBUF; 0 where not a socket (the
  // intake's to fill).
  int receive_buffer = 0;
};

struct RegistryHealth {
  std::vector<CameraHealth> cameras;  // in the order they became cameras
  std::vector<SocketHealth> sockets;  // each socket that has taken a datagram, by index
  std::vector<SenderHealth> senders;  // without a complete frame, the latest heard first
  // Senders that fell out of the senders' table, the one heard least recently first, and the
  // datagrams they had sent.
  std::uint64_t senders_forgotten = 0;
  std::uint64_t forgotten_datagrams = 0;
  std::uint64_t evicted = 0;  // cameras that made room for a newcomer
  std::uint64_t refused = 0;  // senders that completed a frame while every camera was live
};

class CameraRegistry {
 public:
  static constexpr std::chrono::milliseconds kNoSignalAfter{2000};
  // At most this many cameras: a newcomer takes the place of the camera silent the longest, if
  // it is not live, else it is refused.
  static constexpr std::size_t kMaxCameras = 256;
  // At most this many senders without a frame (each holds a frame in assembly): a new one
  // pushes out the one heard least recently. As many as cameras, so that every camera of a full
  // table can start at once.
  static constexpr std::size_t kMaxSenders = 256;
  // Refusals are said at most this often.
  static constexpr std::chrono::seconds kNoticeEvery{60};

  // `names`: camera names by IPv4 address (host order).
  explicit CameraRegistry(std::map<std::uint32_t, std::string> names = {});

  // A frame that the latest push completed; valid until the next push.
  struct Completed {
    const std::string& camera_id;
    std::uint64_t number;  // per camera, from 1
    const std::vector<std::uint8_t>& rgb565;
    // An id for the outlets to forget: the camera whose place this one took, or this camera's
    // own before it was renamed; empty when none.
    std::string evicted;
  };

  // Feeds one datagram to its sender's assembler. A sender whose first frame completes becomes
  // a camera (see kMaxCameras). A datagram that cannot be a slice (empty, or longer than
  // FULL_SLICE_READ_LIMIT) is counted and restarts nothing; a sender that comes back on another
  // source port with a slice (a board that rebooted) gets a fresh assembler at once, so that its
  // next frame is taken whole. The bytes of a datagram that a capture cut short count as zeros.
  std::optional<Completed> push(const capture::Datagram& datagram);

  // Every camera and sender as of `now`, on the datagrams' monotonic timeline.
  RegistryHealth health(capture::Timeline now) const;

  // One line for standard error when senders were refused since the last line, at most one per
  // kNoticeEvery (`now` on the monotonic timeline); none otherwise.
  std::optional<std::string> refusal_notice(capture::Timeline now);

  std::size_t size() const { return cameras_.size(); }

  // New names by IPv4 address (host order): a camera whose name changed takes it with its next
  // complete frame, which tells the outlets to forget its old id (see Completed::evicted).
  void rename(std::map<std::uint32_t, std::string> names);

 private:
  // One sender address: its assembler and its counts; a camera's id and frames once it is one.
  struct Link {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    std::unique_ptr<wire::FrameAssembler> assembler;
    std::vector<std::uint8_t> frame;
    std::uint64_t broken_before = 0;  // by the assemblers of earlier source ports
    std::uint64_t datagrams = 0;
    std::uint64_t kernel_drops = 0;
    std::uint16_t socket = 0;      // that its latest datagram came in on
    std::uint32_t drops_seen = 0;  // that socket's drop count at its latest datagram
    std::chrono::nanoseconds longest_gap{0};
    capture::Timeline last_heard{};
    capture::Time last_seen{};
    bool refused = false;  // counted in refused_
    // A camera's:
    std::string id;
    std::string name;
    std::uint64_t frames = 0;
    std::deque<capture::Timeline> recent;  // completions within the last second
  };
  using Senders = std::list<std::unique_ptr<Link>>;
  // A receive socket's counts.
  struct Socket {
    std::uint64_t datagrams = 0;
    std::uint64_t kernel_drops = 0;
    std::uint32_t drops_seen = 0;  // its drop count at its latest datagram
  };

  std::string name_of(std::uint32_t address) const;
  // The link's name and id as names_ has them.
  void name_camera(Link& link) const;
  Link& link_for(const capture::Datagram& datagram, bool slice_size);
  // Makes the sender behind `sender` a camera, in the place of the camera silent the longest
  // when the table is full. Null when every camera is live.
  Link* promote(Senders::iterator sender, capture::Timeline now, std::string& evicted);

  std::map<std::uint32_t, std::string> names_;
  std::vector<std::unique_ptr<Link>> cameras_;  // in the order they became cameras
  std::unordered_map<std::uint32_t, Link*> camera_by_address_;
  Senders senders_;  // the one heard least recently first
  std::unordered_map<std::uint32_t, Senders::iterator> sender_by_address_;
  std::vector<Socket> sockets_;  // by index
  std::uint64_t senders_forgotten_ = 0;
  std::uint64_t forgotten_datagrams_ = 0;
  std::uint64_t evicted_ = 0;
  std::uint64_t refused_ = 0;
  std::uint64_t refused_said_ = 0;
  LogEvery<capture::Timeline> refusal_notices_{kNoticeEvery};
  std::vector<std::uint8_t> padded_;
};

}  // namespace hub
