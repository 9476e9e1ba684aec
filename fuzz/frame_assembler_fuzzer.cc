// libFuzzer target: wire::FrameAssembler fed arbitrary streams of datagrams (see
// datagram_script.h) from several senders at arbitrary times, checked after every datagram
// against a reference model of the assembly rules, the outcome and the verdict behind it. Any
// difference aborts, and so does any read past a received datagram or write past a frame
// (AddressSanitizer) and any undefined behaviour.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "datagram_script.h"
#include "net/arrival_timeline.h"
#include "picture/convert_frame.h"
#include "wire/frame_assembler.h"
#include "wire/wire_format.h"

namespace {

using wire::FrameAssembler;
using wire::Outcome;
using wire::Verdict;
using Time = FrameAssembler::Clock::time_point;
using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void fail(const char* what, std::uint32_t serial) {
  std::fprintf(stderr, "frame assembly invariant broken at datagram %u: %s\n", serial, what);
  std::abort();
}

#define FUZZ_CHECK(condition, serial)           \
  do {                                          \
    if (!(condition)) fail(#condition, serial); \
  } while (false)

// The assembly rules applied to a stream, kept as the followed sender and the list of payloads
// taken from it for the frame in progress rather than as a position in a buffer, so that it
// shares nothing with FrameAssembler but the rules.
class ReferenceModel {
 public:
  // The outcome that the rules give a datagram of `length` bytes on the wire whose first
  // min(length, FULL_SLICE_READ_LIMIT) bytes are `bytes`.
  // `drops_before`: the kernel dropped datagrams just before this one arrived.
  Outcome expect(const std::uint8_t* bytes, std::size_t length, net::Endpoint from, Time now,
                 bool drops_before) {
    // Any of the dropped datagrams may have been the followed sender's.
    if (drops_before && followed_) heard_ = now;
    if (length == 0 || length > wire::FULL_SLICE_READ_LIMIT) {
      verdict_ = length == 0 ? Verdict::kEmpty : Verdict::kOversize;
      return Outcome::kDropped;
    }

    const bool stranger = followed_.has_value() && from != *followed_;
    if (stranger && now - heard_ < FrameAssembler::kSenderTimeout) {
      verdict_ = Verdict::kStranger;
      return Outcome::kDropped;
    }
    if (!followed_ || stranger) {
      followed_ = from;
      payloads_.clear();
      awaiting_last_slice_ = false;
    }
    heard_ = now;

    if (awaiting_last_slice_) {
      awaiting_last_slice_ = length > wire::LAST_SLICE_READ_LIMIT;
      verdict_ = Verdict::kResync;
      return Outcome::kDropped;
    }
    const bool last_slice = payloads_.size() == wire::SLICE_COUNT - 1;
    if (last_slice && length > wire::LAST_SLICE_READ_LIMIT) {
      payloads_.clear();
      awaiting_last_slice_ = true;
      verdict_ = Verdict::kLongLast;
      return Outcome::kBroken;
    }
    payloads_.emplace_back(bytes + wire::HEADER_BYTES, bytes + length);
    verdict_ = last_slice ? Verdict::kLastSlice : Verdict::kSlice;
    if (!last_slice) return Outcome::kTaken;
    completed_ = std::move(payloads_);
    payloads_.clear();
    return Outcome::kComplete;
  }

  std::size_t bytes_in_progress() const {
    std::size_t total = 0;
    for (const auto& payload : payloads_) total += payload.size();
    return total;
  }

  // The last complete frame: its payloads back to back, then zeros. Payloads are taken only
  // from the followed sender, so a frame equal to this holds no other sender's bytes.
  Bytes completed_frame() const {
    Bytes frame;
    for (const auto& payload : completed_)
      frame.insert(frame.end(), payload.begin(), payload.end());
    frame.resize(wire::FRAME_BYTES, 0);
    return frame;
  }

  bool awaiting_last_slice() const { return awaiting_last_slice_; }
  Verdict verdict() const { return verdict_; }
  const std::optional<net::Endpoint>& followed() const { return followed_; }

 private:
  std::optional<net::Endpoint> followed_;
  // When the followed sender last sent a datagram that was not dropped for size, or may have
  // sent one that the kernel dropped.
  Time heard_{};
  bool awaiting_last_slice_ = false;
  Verdict verdict_ = Verdict::kSlice;  // why the latest datagram had its outcome
  std::vector<Bytes> payloads_;        // of the frame in progress, all from followed_
  std::vector<Bytes> completed_;
};

// A frame image as the viewer makes one, filled with 0xEE rather than zeros, so that a byte the
// assembler failed to write or to clear shows.
cv::Mat fresh_image() {
  cv::Mat image = picture::new_frame_image();
  image.setTo(cv::Scalar::all(0xEE));
  return image;
}

void check_handed_out(const cv::Mat& image, const ReferenceModel& model, std::uint32_t serial) {
  FUZZ_CHECK(image.rows == wire::FRAME_ROWS && image.cols == wire::FRAME_COLS, serial);
  FUZZ_CHECK(image.type() == CV_8UC2 && image.isContinuous(), serial);
  FUZZ_CHECK(image.total() * image.elemSize() == wire::FRAME_BYTES, serial);

  const Bytes expected = model.completed_frame();
  FUZZ_CHECK(std::memcmp(image.data, expected.data(), wire::FRAME_BYTES) == 0, serial);
}

// A datagram as it waits in the socket's queue: what the script said, and when it came on
// both clocks.
struct Queued {
  fuzzing::ScriptedDatagram script;
  std::uint32_t serial;
  Time arrival;
  net::ArrivalClock::time_point stamp;
  std::uint32_t drops;
};

// Feeds the datagrams of `batch`, read at `read`, to the assembler as the socket layer reports
// them, and to the model with their true arrival: a step of the wall clock between two reads
// must not move any arrival.
void feed(const std::vector<Queued>& batch, const net::ClockReading& read,
          net::ArrivalTimeline& timeline, FrameAssembler& assembler, ReferenceModel& model,
          cv::Mat& image) {
  for (const Queued& q : batch) {
    const fuzzing::ScriptedDatagram& d = q.script;
    const std::uint32_t serial = q.serial;
    const net::Endpoint from = fuzzing::sender_endpoint(d.sender);
    // Exactly what a receive leaves to be read, so that reading past it is an error.
    const std::size_t readable = std::min(d.length, wire::FULL_SLICE_READ_LIMIT);
    const std::unique_ptr<std::uint8_t[]> received(new std::uint8_t[readable]);
    fuzzing::fill_datagram(received.get(), readable, d.fill, serial);

    net::Received report{d.length, d.length > readable, from, q.stamp, q.drops};
    report.monotonic_arrival = timeline.place(q.stamp, read);
    FUZZ_CHECK(report.monotonic_arrival == q.arrival, serial);

    const Outcome expected =
        model.expect(received.get(), d.length, from, q.arrival, d.drops_before);
    const Outcome outcome = assembler.push(received.get(), report, image.data);

    FUZZ_CHECK(outcome == expected, serial);
    FUZZ_CHECK(assembler.last_verdict() == model.verdict(), serial);
    FUZZ_CHECK(assembler.write_pos() <= wire::FRAME_BYTES, serial);
    FUZZ_CHECK(assembler.write_pos() == model.bytes_in_progress(), serial);
    FUZZ_CHECK(assembler.resyncing() == model.awaiting_last_slice(), serial);
    FUZZ_CHECK(assembler.has_sender() == model.followed().has_value(), serial);
    FUZZ_CHECK(!model.followed() || assembler.sender() == *model.followed(), serial);
    if (outcome == Outcome::kComplete) {
      check_handed_out(image, model, serial);
      image = fresh_image();
    }
  }
  timeline.emptied(read);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Datagrams a read takes at most, as a batched receive does.
  constexpr std::size_t kBatch = 64;
  fuzzing::ScriptReader script(data, size);
  FrameAssembler assembler;
  ReferenceModel model;
  cv::Mat image = fresh_image();
  net::ArrivalTimeline timeline;
  // The monotonic clock, and the wall clock as an offset from it that the script steps back and
  // forth; the reference model knows only the monotonic clock.
  Time now{};
  net::ArrivalClock::duration wall_offset = std::chrono::hours(24 * 365 * 50);
  const auto wall = [&] {
    return net::ArrivalClock::time_point{} + wall_offset +
           std::chrono::duration_cast<net::ArrivalClock::duration>(now.time_since_epoch());
  };
  // The kernel's drop count, moved by a step that makes it wrap every few drops.
  std::uint32_t drops = 0;

  // Datagrams queue until the wall clock steps or a batch is full; the reader then takes them
  // at once, with the clocks read as the last of them arrived, before any step.
  std::vector<Queued> queue;
  fuzzing::ScriptedDatagram d;
  for (std::uint32_t serial = 0; script.next(d); ++serial) {
    if (!queue.empty() && (d.wall_step.count() != 0 || queue.size() == kBatch)) {
      feed(queue, net::ClockReading{wall(), now}, timeline, assembler, model, image);
      queue.clear();
    }
    now += d.after;
    wall_offset += d.wall_step;
    if (d.drops_before) drops += 0x40000001u;
    queue.push_back({d, serial, now, wall(), drops});
  }
  if (!queue.empty())
    feed(queue, net::ClockReading{wall(), now}, timeline, assembler, model, image);
  return 0;
}
