/*
 * Every datagram passes the drop count, the length limits and the sender check before the resync
 * state and the slice position decide its fate. The position is counted, not read from the
 * datagram, so a lost slice shows only when a datagram too long for the last slice arrives in its
 * place.
 */
#include "wire/frame_assembler.h"

#include <cstring>

namespace wire {

void FrameAssembler::restart() noexcept {
  write_pos_ = 0;
  slice_index_ = 0;
  resyncing_ = false;
}

void FrameAssembler::note_kernel_drops(const net::Received& datagram) noexcept {
  if (datagram.drops == drops_seen_) return;
  // Unsigned arithmetic: the count wraps.
  stats_.kernel_drops += static_cast<std::uint32_t>(datagram.drops - drops_seen_);
  drops_seen_ = datagram.drops;
  // Must precede the check in accept_sender: a stranger whose own datagram reveals drops then
  // finds a silence of 0 and cannot take over.
  if (has_sender_) last_heard_ = datagram.monotonic_arrival;
}

bool FrameAssembler::accept_sender(net::Endpoint sender, Clock::time_point now) noexcept {
  if (!has_sender_) {
    has_sender_ = true;
    sender_ = sender;
  } else if (sender != sender_) {
    if (now - last_heard_ < kSenderTimeout) {
      ++stats_.strangers;
      return false;
    }
    sender_ = sender;
    ++stats_.switches;
    restart();
  }
  last_heard_ = now;
  return true;
}

Outcome FrameAssembler::push(const std::uint8_t* bytes, const net::Received& datagram,
                             std::uint8_t* frame) noexcept {
  note_kernel_drops(datagram);
  const std::size_t length = datagram.length;
  if (length == 0) {
    ++stats_.empty;
    verdict_ = Verdict::kEmpty;
    return Outcome::kDropped;
  }
  if (length > FULL_SLICE_READ_LIMIT) {
    ++stats_.oversize;
    verdict_ = Verdict::kOversize;
    return Outcome::kDropped;
  }
  if (!accept_sender(datagram.sender, datagram.monotonic_arrival)) {
    verdict_ = Verdict::kStranger;
    return Outcome::kDropped;
  }

  if (resyncing_) {
    ++stats_.resync;
    verdict_ = Verdict::kResync;
    // The short datagram ends the wait but is itself dropped; the one after it becomes slice 0.
    if (length <= LAST_SLICE_READ_LIMIT) restart();
    return Outcome::kDropped;
  }

  const bool last = slice_index_ == FULL_SLICE_COUNT;
  if (last && length > LAST_SLICE_READ_LIMIT) {
    ++stats_.broken;
    verdict_ = Verdict::kLongLast;
    restart();
    // Set after restart(), which clears this flag.
    resyncing_ = true;
    return Outcome::kBroken;
  }

  // Cannot pass FRAME_BYTES: 38 slices of at most 1000 bytes and one of at most 400.
  const std::size_t payload = length - HEADER_BYTES;
  // A datagram of 1 byte copies nothing, yet still uses up its slice position.
  std::memcpy(frame + write_pos_, bytes + HEADER_BYTES, payload);
  write_pos_ += payload;
  if (!last) {
    ++slice_index_;
    verdict_ = Verdict::kSlice;
    return Outcome::kTaken;
  }
  std::memset(frame + write_pos_, 0, FRAME_BYTES - write_pos_);
  ++stats_.complete;
  verdict_ = Verdict::kLastSlice;
  restart();
  return Outcome::kComplete;
}

}  // namespace wire
