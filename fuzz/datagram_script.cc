/*
 * Translates between a byte string and a sequence of scripted datagrams. A datagram is a control
 * byte, then the bytes its length kind needs, those its time kind needs, a fill byte with two
 * flags and, if flagged, a wall-clock step. ScriptReader::next reads and append writes in this
 * order, so the two must change together. The reader accepts whatever bytes it gets, by reducing
 * values into range and reading zeros past the end, while append throws for a datagram it cannot
 * express.
 */
#include "datagram_script.h"

#include <stdexcept>

#include "wire/frame_assembler.h"
#include "wire/wire_format.h"

namespace fuzzing {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// Exactly the timeout already lets another sender take over, since the assembler refuses only a
// shorter silence; kJustBefore stays 1 ms under it.
constexpr microseconds kSwitchOver = wire::FrameAssembler::kSenderTimeout;
constexpr milliseconds kFrameInterval{33};

// The sender takes bits 0-1, the time kind bits 2-4 and the length kind bits 5-7, where next looks
// for them.
std::uint8_t control(int sender, TimeKind time, LengthKind length) {
  return static_cast<std::uint8_t>(sender | static_cast<int>(time) << 2 |
                                   static_cast<int>(length) << 5);
}

// Low byte first, as ScriptReader::word expects: 300 becomes 0x2c, 0x01. Higher bits than the
// lowest 16 are lost.
void put_word(std::vector<std::uint8_t>& script, std::size_t value) {
  script.push_back(static_cast<std::uint8_t>(value & 0xff));
  script.push_back(static_cast<std::uint8_t>(value >> 8));
}

}  // namespace

// Scripts store a position in this list, taken modulo its size, so adding, removing or reordering
// entries changes what existing scripts mean.
const std::vector<std::size_t>& interesting_lengths() {
  static const std::vector<std::size_t> lengths = {
      0,
      1,
      2,
      wire::LAST_SLICE_READ_LIMIT - 1,
      wire::LAST_SLICE_READ_LIMIT,
      wire::LAST_SLICE_READ_LIMIT + 1,
      wire::FULL_SLICE_READ_LIMIT - 1,
      wire::FULL_SLICE_READ_LIMIT,
      wire::FULL_SLICE_READ_LIMIT + 1,
      2000,
      MAX_DATAGRAM_BYTES,
  };
  return lengths;
}

// The caller keeps `sender` within 0 to kSenderCount - 1; it is used directly as an index.
net::Endpoint sender_endpoint(int sender) {
  // The first followed sender, the same address from another port, another address on the same
  // port, and the all-zero endpoint (which must not be mistaken for "no sender yet").
  static const net::Endpoint endpoints[kSenderCount] = {
      {0x0a000001, 5000}, {0x0a000001, 5001}, {0x0a000002, 5000}, {0, 0}};
  return endpoints[sender];
}

// Zeros past the end let a script cut off in the middle of a datagram still yield that datagram.
std::uint8_t ScriptReader::byte() { return pos_ < size_ ? data_[pos_++] : 0; }

std::uint16_t ScriptReader::word() {
  // Read in a statement of its own, because the order of two byte() calls within one expression is
  // unspecified.
  const std::uint8_t low = byte();
  return static_cast<std::uint16_t>(low | byte() << 8);
}

bool ScriptReader::next(ScriptedDatagram& out) {
  if (pos_ >= size_) return false;
  const std::uint8_t c = byte();
  out.sender = c & 3;

  const auto& interesting = interesting_lengths();
  switch (static_cast<LengthKind>(c >> 5)) {
    case LengthKind::kInteresting:
      out.length = interesting[byte() % interesting.size()];
      break;
    case LengthKind::kFullSlice:
      out.length = wire::FULL_SLICE_READ_LIMIT;
      break;
    case LengthKind::kLastSlice:
      out.length = wire::LAST_SLICE_READ_LIMIT;
      break;
    case LengthKind::kSmall:
      out.length = byte();
      break;
    case LengthKind::kFitsFull:
      // Gives 1 to 1001, never the empty datagram.
      out.length = 1 + word() % wire::FULL_SLICE_READ_LIMIT;
      break;
    case LengthKind::kFitsLast:
      out.length = 1 + word() % wire::LAST_SLICE_READ_LIMIT;
      break;
    case LengthKind::kAny:
      out.length = word() % (MAX_DATAGRAM_BYTES + 1);
      break;
    case LengthKind::kBreaksLast:
      // Gives 402 to 1001: valid for a full slice, too long for the last one.
      out.length = wire::LAST_SLICE_READ_LIMIT + 1 +
                   word() % (wire::FULL_SLICE_READ_LIMIT - wire::LAST_SLICE_READ_LIMIT);
      break;
  }

  switch (static_cast<TimeKind>((c >> 2) & 7)) {
    case TimeKind::kNone:
      out.after = microseconds(0);
      break;
    case TimeKind::kMilliseconds:
      out.after = milliseconds(byte());
      break;
    case TimeKind::kLongPause:
      out.after = milliseconds(word());
      break;
    case TimeKind::kSwitchOver:
      out.after = kSwitchOver;
      break;
    case TimeKind::kJustBefore:
      out.after = kSwitchOver - milliseconds(1);
      break;
    case TimeKind::kMicroseconds:
      out.after = microseconds(byte());
      break;
    case TimeKind::kTenthsOfSecond:
      out.after = milliseconds(100) * byte();
      break;
    case TimeKind::kFrameInterval:
      out.after = kFrameInterval;
      break;
  }

  // Bits 0-5 are the fill, bit 7 tells of drops and bit 6 says that one more byte, the wall-clock
  // step, follows.
  const std::uint8_t fill = byte();
  out.fill = fill & 0x3f;
  out.drops_before = (fill & 0x80) != 0;
  out.wall_step = (fill & 0x40) != 0 ? wall_step(byte()) : milliseconds(0);
  return true;
}

// Reads the byte as signed: small sizes count half seconds, larger ones whole minutes. So 2 is 1
// s, 63 is 31.5 s, 64 is 1 minute, 255 is -0.5 s and 128 is -65 minutes.
milliseconds wall_step(std::uint8_t byte) {
  const int v = byte < 128 ? byte : byte - 256;
  const int size = v < 0 ? -v : v;
  const milliseconds step = size <= 63 ? milliseconds(500) * size : std::chrono::minutes(size - 63);
  return v < 0 ? -step : step;
}

void append(std::vector<std::uint8_t>& script, const ScriptedDatagram& d) {
  if (d.sender < 0 || d.sender >= kSenderCount) throw std::invalid_argument("no such sender");
  if (d.fill > 0x3f) throw std::invalid_argument("fill above 63");
  std::vector<std::uint8_t> step;
  if (d.wall_step != milliseconds(0)) {
    // Trying all 256 bytes keeps this the inverse of wall_step even if its scale changes.
    for (int b = 0; b < 256 && step.empty(); ++b)
      if (wall_step(static_cast<std::uint8_t>(b)) == d.wall_step)
        step.push_back(static_cast<std::uint8_t>(b));
    if (step.empty()) throw std::invalid_argument("wall-clock step not expressible");
  }

  // Also marks that no shorter form was found, which the check after the search of the list relies
  // on.
  LengthKind length_kind = LengthKind::kAny;
  std::vector<std::uint8_t> extra;
  const auto& interesting = interesting_lengths();
  if (d.length == wire::FULL_SLICE_READ_LIMIT) {
    length_kind = LengthKind::kFullSlice;
  } else if (d.length == wire::LAST_SLICE_READ_LIMIT) {
    length_kind = LengthKind::kLastSlice;
  } else if (d.length < 256) {
    length_kind = LengthKind::kSmall;
    extra.push_back(static_cast<std::uint8_t>(d.length));
  } else if (d.length <= MAX_DATAGRAM_BYTES) {
    for (std::size_t i = 0; i < interesting.size(); ++i)
      if (interesting[i] == d.length) {
        length_kind = LengthKind::kInteresting;
        extra.push_back(static_cast<std::uint8_t>(i));
      }
    if (length_kind == LengthKind::kAny) put_word(extra, d.length);
  } else {
    throw std::invalid_argument("datagram too long");
  }

  TimeKind time_kind = TimeKind::kNone;
  // The cast truncates, so comparing `ms` with d.after detects a remainder: 1500 microseconds
  // becomes 1 ms, differs, and is refused.
  const auto ms = std::chrono::duration_cast<milliseconds>(d.after);
  if (d.after == microseconds(0)) {
    time_kind = TimeKind::kNone;
  } else if (d.after == kSwitchOver) {
    time_kind = TimeKind::kSwitchOver;
  } else if (d.after == kFrameInterval) {
    time_kind = TimeKind::kFrameInterval;
  } else if (d.after < microseconds(256)) {
    time_kind = TimeKind::kMicroseconds;
    extra.push_back(static_cast<std::uint8_t>(d.after.count()));
  } else if (ms == d.after && ms.count() < 256) {
    time_kind = TimeKind::kMilliseconds;
    extra.push_back(static_cast<std::uint8_t>(ms.count()));
  } else if (ms == d.after && ms.count() < 65536) {
    time_kind = TimeKind::kLongPause;
    put_word(extra, static_cast<std::size_t>(ms.count()));
  } else {
    throw std::invalid_argument("time step not expressible");
  }

  // The script is first touched here, after the last check, so a refused datagram leaves it
  // unchanged.
  script.push_back(control(d.sender, time_kind, length_kind));
  script.insert(script.end(), extra.begin(), extra.end());
  script.push_back(
      static_cast<std::uint8_t>(d.fill | (d.drops_before ? 0x80 : 0) | (step.empty() ? 0 : 0x40)));
  script.insert(script.end(), step.begin(), step.end());
}

// The serial sets datagrams with the same fill apart, and i / 251 keeps the pattern from repeating
// every 256 bytes: with fill 0 and serial 1, byte 1 is 38 and byte 257 is 39.
void fill_datagram(std::uint8_t* out, std::size_t count, std::uint8_t fill, std::uint32_t serial) {
  if (count == 0) return;
  out[0] = fill;  // header byte
  for (std::size_t i = 1; i < count; ++i)
    out[i] = static_cast<std::uint8_t>(fill + serial * 31 + i * 7 + i / 251);
}

}  // namespace fuzzing
