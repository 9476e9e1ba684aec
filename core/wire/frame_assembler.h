// Frame assembly: a state machine fed one datagram at a time, with no socket of its own, so
// that it can be tested and fuzzed without a network.
//
// Rules, in the order they apply to each datagram:
//  1. A datagram of 0 bytes, or longer than FULL_SLICE_READ_LIMIT, is dropped before anything
//     else looks at it: it is not a slice, does not count and does not keep a sender active.
//  2. Frames come from one sender. The first sender whose datagram is taken is followed;
//     datagrams of any other sender are dropped until the followed one has been silent for
//     kSenderTimeout. The next datagram of another sender then switches over: the frame in
//     progress is discarded and that datagram starts a new frame. Silence is measured between
//     arrival times on the monotonic clock, and only silence that is known: when a datagram (of any
//     length and any sender) shows that the kernel dropped datagrams before it, the followed sender
//     may have been among them, so it counts as heard at that datagram's arrival.
//  3. Slices 0..37 accept 1 to FULL_SLICE_READ_LIMIT bytes, the last slice 1 to
//     LAST_SLICE_READ_LIMIT. Payloads (the bytes after the header byte) are concatenated in
//     arrival order; bytes that no payload reached are 0 in a complete frame.
//  4. A longer datagram at the last-slice position means the frame lost or gained a datagram:
//     the frame is broken and never handed out. The assembler then drops datagrams until one
//     of at most LAST_SLICE_READ_LIMIT bytes (a sender's last slice) has passed and starts the
//     next frame with the datagram after it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "net/socket_types.h"
#include "wire/wire_format.h"

namespace wire {

enum class Outcome {
  kDropped,   // not part of any frame; the frame in progress is unchanged
  kTaken,     // appended to the frame in progress
  kComplete,  // the last slice: the frame is complete
  kBroken,    // the frame in progress was discarded (see rule 4)
};

// Why the latest datagram had its outcome: finer than Outcome, for tools that classify every
// datagram the way the assembler does.
enum class Verdict {
  kSlice,      // kTaken: a slice before the last one
  kLastSlice,  // kComplete
  kEmpty,      // kDropped: 0 bytes (rule 1)
  kOversize,   // kDropped: longer than FULL_SLICE_READ_LIMIT (rule 1)
  kStranger,   // kDropped: from another sender while the followed one is active (rule 2)
  kResync,     // kDropped: while waiting for a last slice after a broken frame (rule 4)
  kLongLast,   // kBroken: longer than LAST_SLICE_READ_LIMIT at the last-slice position (rule 4)
};

// Counts of what the assembler has seen, for tests, benchmarks and diagnostics.
struct AssemblyStats {
  std::uint64_t complete = 0;
  std::uint64_t broken = 0;
  std::uint64_t empty = 0;         // 0-byte datagrams
  std::uint64_t oversize = 0;      // longer than FULL_SLICE_READ_LIMIT
  std::uint64_t strangers = 0;     // from a sender other than the followed one
  std::uint64_t resync = 0;        // dropped while waiting for a last slice
  std::uint64_t switches = 0;      // changes of the followed sender after the first
  std::uint64_t kernel_drops = 0;  // datagrams the kernel dropped, as the drop counts tell
};

class FrameAssembler {
 public:
  using Clock = net::MonotonicClock;
  static constexpr std::chrono::milliseconds kSenderTimeout{2000};

  // Feeds one datagram, as the socket layer reported it: its full length on the wire, its
  // sender, its arrival on the monotonic clock (the wall-clock stamp is not looked at) and the
  // kernel's drop count when it was queued. `bytes` holds at
  // least its first min(length, FULL_SLICE_READ_LIMIT) bytes. `frame` is the FRAME_BYTES buffer
  // the frame is assembled in; the same buffer must be passed until kComplete, after which it
  // holds the complete frame and the next push starts a new one. Its earlier content does not
  // matter.
  Outcome push(const std::uint8_t* bytes, const net::Received& datagram,
               std::uint8_t* frame) noexcept;

  // Write position in the frame in progress: never above FRAME_BYTES.
  std::size_t write_pos() const noexcept { return write_pos_; }
  bool resyncing() const noexcept { return resyncing_; }
  bool has_sender() const noexcept { return has_sender_; }
  net::Endpoint sender() const noexcept { return sender_; }
  const AssemblyStats& stats() const noexcept { return stats_; }
  // The verdict on the latest push; kSlice before the first.
  Verdict last_verdict() const noexcept { return verdict_; }

 private:
  void note_kernel_drops(const net::Received& datagram) noexcept;
  bool accept_sender(net::Endpoint sender, Clock::time_point now) noexcept;
  void restart() noexcept;

  std::size_t write_pos_ = 0;
  int slice_index_ = 0;
  bool resyncing_ = false;
  bool has_sender_ = false;
  net::Endpoint sender_;
  // When the followed sender was last heard, or may have been (see rule 2).
  Clock::time_point last_heard_{};
  std::uint32_t drops_seen_ = 0;  // the drop count of the latest datagram
  AssemblyStats stats_;
  Verdict verdict_ = Verdict::kSlice;
};

}  // namespace wire
