// The fuzzer's input format: a compact script of datagrams, so that a few bytes of input
// describe whole frames and every byte string is a valid script.
//
// Each datagram is one control byte, then the extra bytes its kinds ask for, then one fill byte,
// then one step byte when the fill byte asks for it:
//   control bits 0-1  sender: one of kSenderCount endpoints (see sender_endpoint)
//   control bits 2-4  time since the previous datagram (TimeKind)
//   control bits 5-7  length on the wire (LengthKind)
//   fill bits 0-5     seed of the datagram's bytes
//   fill bit 6        the wall clock steps just before this datagram arrives: by the step byte
//                     (see wall_step), back or forward
//   fill bit 7        the kernel dropped datagrams for the socket just before this one
// Extra bytes come in the order length, then time; multi-byte values are little-endian.
// A script that ends in the middle of a datagram reads as if padded with zero bytes.
//
// The datagram's bytes are not in the script: they are made from the fill byte and the
// datagram's serial number (see fill_datagram), so that every payload differs from its
// neighbours and a payload in the wrong place or from the wrong sender shows in the frame.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/socket_types.h"

namespace fuzzing {

// Largest payload of a UDP datagram over IPv4.
constexpr std::size_t MAX_DATAGRAM_BYTES = 65507;

constexpr int kSenderCount = 4;

enum class LengthKind : std::uint8_t {
  kInteresting,  // 1 byte: index into interesting_lengths()
  kFullSlice,    // FULL_SLICE_READ_LIMIT
  kLastSlice,    // LAST_SLICE_READ_LIMIT
  kSmall,        // 1 byte: 0..255
  kFitsFull,     // 2 bytes: 1..FULL_SLICE_READ_LIMIT
  kFitsLast,     // 2 bytes: 1..LAST_SLICE_READ_LIMIT
  kAny,          // 2 bytes: 0..MAX_DATAGRAM_BYTES
  kBreaksLast,   // 2 bytes: LAST_SLICE_READ_LIMIT + 1..FULL_SLICE_READ_LIMIT
};

enum class TimeKind : std::uint8_t {
  kNone,            // the same instant
  kMilliseconds,    // 1 byte: 0..255 ms
  kLongPause,       // 2 bytes: 0..65535 ms
  kSwitchOver,      // exactly the sender timeout
  kJustBefore,      // the sender timeout less 1 ms
  kMicroseconds,    // 1 byte: 0..255 us
  kTenthsOfSecond,  // 1 byte: 0..25.5 s
  kFrameInterval,   // 33 ms: a stream at 30 frames per second
};

struct ScriptedDatagram {
  int sender = 0;
  std::chrono::microseconds after{0};  // since the previous datagram
  std::size_t length = 0;              // on the wire
  std::uint8_t fill = 0;               // 0..63
  bool drops_before = false;
  // How far the wall clock steps just before the datagram arrives (0: not at all); time goes on
  // by `after` all the same. One of the values wall_step gives.
  std::chrono::milliseconds wall_step{0};
};

// The wall-clock step that a step byte stands for: the byte as a signed number v, in half
// seconds up to |v| = 63 (31.5 s), then in minutes up to 65 (back) or 64 (forward).
std::chrono::milliseconds wall_step(std::uint8_t byte);

// The lengths around every limit of the wire format, and the largest datagrams.
const std::vector<std::size_t>& interesting_lengths();

net::Endpoint sender_endpoint(int sender);

class ScriptReader {
 public:
  ScriptReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  // Reads the next datagram; false once the script is used up.
  bool next(ScriptedDatagram& out);

 private:
  std::uint8_t byte();
  std::uint16_t word();

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Appends the shortest encoding of `d`; throws std::invalid_argument for a time step or length
// that the script cannot express.
void append(std::vector<std::uint8_t>& script, const ScriptedDatagram& d);

// The bytes of the datagram with serial number `serial` (counted from 0 within one script):
// `count` bytes, the first of them the header byte.
void fill_datagram(std::uint8_t* out, std::size_t count, std::uint8_t fill, std::uint32_t serial);

}  // namespace fuzzing
