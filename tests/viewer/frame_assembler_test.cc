/*
 * Checks which frames the assembler completes when datagrams are lost, doubled, mis-sized, late or
 * from another sender. Table cases build a Stream with small helpers, run() pushes it through one
 * assembler and one buffer, and the frames and broken count are compared. Arrival times are data,
 * so a silence of two seconds costs no waiting. The tests after the table push by hand to see the
 * resync, the verdicts, the drop total and the sender followed across clock steps.
 */
#include "wire/frame_assembler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "net/arrival_timeline.h"
#include "support/frames.h"

namespace {

using testing_support::Datagram;
using testing_support::Frame;
using testing_support::numbered_frame;
using testing_support::slices;
using wire::FrameAssembler;
using wire::Outcome;
using namespace std::chrono_literals;

const net::Endpoint kSender{0x0a000001, 5000};
const net::Endpoint kStranger{0x0a000002, 5000};
// Shares kSender's first field and differs in the second, while kStranger does the opposite:
// between them, a match on only half of the endpoint would show.
const net::Endpoint kSamePortElsewhere{0x0a000001, 5001};

// One datagram on its way to the assembler: who sent it, when it arrived in ms from the start,
// and the kernel's drop count when it was queued.
struct Arrival {
  Datagram bytes;
  net::Endpoint from = kSender;
  int at_ms = 0;
  std::uint32_t drops = 0;
};
using Stream = std::vector<Arrival>;

Stream from(const std::vector<Datagram>& datagrams, net::Endpoint sender = kSender, int at_ms = 0,
            std::uint32_t drops = 0) {
  Stream stream;
  for (const auto& d : datagrams) stream.push_back({d, sender, at_ms, drops});
  return stream;
}

// A datagram of `length` bytes from `from` as the socket layer reports one that arrived `at` on
// the monotonic clock; its wall-clock stamp is `wall`.
net::Received arriving(std::size_t length, net::Endpoint from, FrameAssembler::Clock::time_point at,
                       std::uint32_t drops = 0, net::ArrivalClock::time_point wall = {}) {
  // run() leaves `wall` the same for all its datagrams, so its cases about silence can pass only
  // if the assembler goes by monotonic_arrival.
  net::Received r{length, false, from, wall, drops};
  r.monotonic_arrival = at;
  return r;
}

net::Received received(const Arrival& arrival, FrameAssembler::Clock::time_point start) {
  return arriving(arrival.bytes.size(), arrival.from,
                  start + std::chrono::milliseconds(arrival.at_ms), arrival.drops);
}

Stream operator+(Stream a, const Stream& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// `length` includes the header byte: bytes_of(1) is a slice without payload, and bytes_of(401) has
// the size of a full last slice.
Datagram bytes_of(std::size_t length, std::uint8_t value = 0xAB) { return Datagram(length, value); }

std::vector<Datagram> without(std::vector<Datagram> datagrams, std::size_t index) {
  datagrams.erase(datagrams.begin() + static_cast<std::ptrdiff_t>(index));
  return datagrams;
}

std::vector<Datagram> with_copy_of(std::vector<Datagram> datagrams, std::size_t index) {
  datagrams.insert(datagrams.begin() + static_cast<std::ptrdiff_t>(index), datagrams[index]);
  return datagrams;
}

// `index` counts in `stream` as passed, so nested calls insert at the later place first: after an
// insertion at 38, place 3 is still where it was.
Stream insert_at(Stream stream, std::size_t index, const Stream& extra) {
  stream.insert(stream.begin() + static_cast<std::ptrdiff_t>(index), extra.begin(), extra.end());
  return stream;
}

struct Result {
  std::vector<Frame> frames;  // complete frames, in order
  int broken = 0;
};

// Feeds the stream through one assembler into one buffer that starts dirty, so that a frame
// that relied on a cleared buffer would show it.
Result run(const Stream& stream) {
  FrameAssembler assembler;
  Frame buffer(wire::FRAME_BYTES, 0xEE);
  Result result;
  // A fixed start, not the real clock, makes a gap of 1999 or 2000 ms exact.
  const auto start = FrameAssembler::Clock::time_point{} + 1h;
  for (const auto& arrival : stream) {
    const Outcome outcome =
        assembler.push(arrival.bytes.data(), received(arrival, start), buffer.data());
    EXPECT_LE(assembler.write_pos(), wire::FRAME_BYTES);
    // Copied at once, because the next frame is assembled in the same buffer.
    if (outcome == Outcome::kComplete) result.frames.push_back(buffer);
    if (outcome == Outcome::kBroken) ++result.broken;
  }
  return result;
}

// A frame whose bytes are the payloads of `datagrams` back to back, then zeros.
Frame concatenated(const std::vector<Datagram>& datagrams) {
  Frame frame;
  // begin() + 1 skips the header byte, which an empty datagram does not have. With slice 5 of 39
  // cut to its header, 37 * 1000 + 400 = 37400 payload bytes remain, and zeros follow.
  for (const auto& d : datagrams)
    if (!d.empty()) frame.insert(frame.end(), d.begin() + 1, d.end());
  frame.resize(wire::FRAME_BYTES, 0);
  return frame;
}

// `name` becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct Case {
  std::string name;
  std::function<Stream()> stream;
  std::function<std::vector<Frame>()> expected;
  int broken = 0;
};

const Frame A = numbered_frame(1);
const Frame B = numbered_frame(2);
const Frame C = numbered_frame(3);
const Frame kEmpty(wire::FRAME_BYTES, 0);

// A frame has 39 slots, the last for at most 401 bytes, and position alone tells which is last.
// Without slice 10, B's first datagram lands there: 1001 bytes break the frame, and the rest of B
// is skipped up to its 401-byte end. A doubled slice puts A's own slice 37 there instead; A's end
// then closes the resync and B is whole. Lambdas copy the locals they use, since cases() has
// returned when they run.
std::vector<Case> cases() {
  std::vector<Datagram> short_payloads = slices(A, {500, 0});
  std::vector<Datagram> one_byte_slice = slices(A);
  one_byte_slice[5] = bytes_of(1);
  return {
      {"BackToBackFramesArriveExactly", [] { return from(slices(A)) + from(slices(B)); },
       [] {
         return std::vector<Frame>{A, B};
       }},
      {"HeaderBytesAreIgnored",
       [] {
         return from(slices(A, {1000, 0})) + from(slices(A, {1000, 255}));
       },
       [] {
         return std::vector<Frame>{A, A};
       }},
      {"ShortPayloadsLeaveTheRestZero", [=] { return from(short_payloads); },
       [=] {
         Frame expected = A;
         // 38 slices of 500 payload bytes and the last one's 400 end at 38 * 500 + 400 = 19400.
         std::fill(expected.begin() + 19400, expected.end(), 0);
         EXPECT_EQ(expected, concatenated(short_payloads));
         return std::vector<Frame>{expected};
       }},
      {"OneByteDatagramsAreEmptySlices",
       [] { return from(std::vector<Datagram>(wire::SLICE_COUNT, bytes_of(1))); },
       [] { return std::vector<Frame>{kEmpty}; }},
      {"OneByteSliceMovesLaterPayloadsForward", [=] { return from(one_byte_slice); },
       [=] { return std::vector<Frame>{concatenated(one_byte_slice)}; }},
      {"EmptyDatagramsAreNotSlices",
       [] {
         return insert_at(insert_at(from(slices(A)), 38, from({bytes_of(0)})), 3,
                          from({bytes_of(0), bytes_of(0)}));
       },
       [] { return std::vector<Frame>{A}; }},
      {"OverlongDatagramsAreDroppedAndTheFrameGoesOn",
       [] {
         // 1002 is one byte over a full slice, and 65507 is the largest UDP payload over IPv4.
         Stream s = insert_at(from(slices(A)), 38, from({bytes_of(1002), bytes_of(65507)}));
         return insert_at(s, 0, from({bytes_of(2000)}));
       },
       [] { return std::vector<Frame>{A}; }},
      {"LostDatagramCostsTwoFramesThenAligns",
       [] { return from(without(slices(A), 10)) + from(slices(B)) + from(slices(C)); },
       [] { return std::vector<Frame>{C}; }, 1},
      {"LostLastSliceCostsTwoFramesThenAligns",
       [] { return from(without(slices(A), 38)) + from(slices(B)) + from(slices(C)); },
       [] { return std::vector<Frame>{C}; }, 1},
      {"DuplicatedDatagramCostsOneFrame",
       [] { return from(with_copy_of(slices(A), 10)) + from(slices(B)); },
       [] { return std::vector<Frame>{B}; }, 1},
      {"MidSizedLastSliceBreaksTheFrame",
       [] {
         auto s = slices(A);
         s[38] = bytes_of(402);
         // 402 is one byte too many for the last slot. The datagram that breaks a frame does not
         // end the resync, so B is lost as well.
         return from(s) + from(slices(B)) + from(slices(C));
       },
       [] { return std::vector<Frame>{C}; }, 1},
      {"StrangerInTheMiddleOfAFrameIsDropped",
       [] {
         Stream s = insert_at(from(slices(A)), 20, from(slices(B), kStranger));
         // Taken as a slice, this would push A's slice 37 into the last slot and break the frame.
         return insert_at(s, 5, from({bytes_of(401)}, kSamePortElsewhere));
       },
       [] { return std::vector<Frame>{A}; }},
      {"StrangerIsDroppedWhileTheSenderIsActive",
       [] { return from(slices(A), kSender, 0) + from(slices(B), kStranger, 1999); },
       [] { return std::vector<Frame>{A}; }},
      {"SilenceOfTwoSecondsSwitchesToTheNextSender",
       [] {
         auto half = slices(A);
         half.resize(20);
         // At exactly 2000 ms the other sender takes over. The 20 slices of A are given up without
         // counting as broken, and the first sender, back 1 ms later, is now the stranger.
         return from(half, kSender, 0) + from(slices(B), kStranger, 2000) +
                from(slices(C), kSender, 2001);
       },
       [] { return std::vector<Frame>{B}; }},
      {"DatagramsThatAreDroppedDoNotKeepASenderActive",
       [] {
         // Had the datagrams at 1500 counted as activity, B at 2100 would follow only 600 ms of
         // silence and be dropped.
         return from(slices(A), kSender, 0) + from({bytes_of(0), bytes_of(1500)}, kSender, 1500) +
                from(slices(B), kStranger, 2100);
       },
       [] {
         return std::vector<Frame>{A, B};
       }},
      {"KernelDropsInTheSilenceRestartIt",
       [] {
         // The drop count changes at 2100, and the lost datagrams may have been the followed
         // sender's, so the silence starts again there: 4099 is 1999 ms later, too early, and 4100
         // is exactly 2000.
         return from(slices(A), kSender, 0) + from(slices(B), kStranger, 2100, 5) +
                from(slices(B), kStranger, 4099, 5) + from(slices(C), kStranger, 4100, 5);
       },
       [] {
         return std::vector<Frame>{A, C};
       }},
      {"DropsShownByADroppedDatagramCountToo",
       [] {
         // Even a stranger's empty datagram brings the new count: the silence restarts at 1500, so
         // 3000 is too early and 3500 just enough.
         return from(slices(A), kSender, 0) + from({bytes_of(0)}, kStranger, 1500, 1) +
                from(slices(B), kStranger, 3000, 1) + from(slices(C), kStranger, 3500, 1);
       },
       [] {
         return std::vector<Frame>{A, C};
       }},
      {"OnlyAChangeOfTheDropCountMeansDrops",
       [] { return from(slices(A), kSender, 0, 7) + from(slices(B), kStranger, 2000, 7); },
       [] {
         return std::vector<Frame>{A, B};
       }},
  };
}

// GoogleTest finds this by its name and shows a case by it, instead of the object's raw bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class FrameAssemblerTable : public ::testing::TestWithParam<Case> {};

TEST_P(FrameAssemblerTable, DeliversExactlyTheExpectedFrames) {
  const Case& c = GetParam();
  const Result result = run(c.stream());
  const auto expected = c.expected();
  ASSERT_EQ(result.frames.size(), expected.size());
  // Compared with == inside EXPECT_TRUE, so that a mismatch does not print both frames whole.
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_TRUE(result.frames[i] == expected[i]) << "frame " << i << " differs";
  EXPECT_EQ(result.broken, c.broken);
}

INSTANTIATE_TEST_SUITE_P(Streams, FrameAssemblerTable, ::testing::ValuesIn(cases()),
                         [](const auto& test) { return test.param.name; });

TEST(FrameAssembler, BrokenFrameIsFollowedByResyncUntilALastSlice) {
  FrameAssembler assembler;
  Frame buffer(wire::FRAME_BYTES);
  const auto now = FrameAssembler::Clock::now();
  auto push = [&](std::size_t length) {
    const Datagram d = bytes_of(length);
    return assembler.push(d.data(), arriving(d.size(), kSender, now), buffer.data());
  };
  for (int i = 0; i < wire::FULL_SLICE_COUNT; ++i) ASSERT_EQ(push(1001), Outcome::kTaken);
  EXPECT_EQ(push(1001), Outcome::kBroken);
  EXPECT_TRUE(assembler.resyncing());
  EXPECT_EQ(push(1001), Outcome::kDropped);
  // This one ends the resync but belongs to the broken frame, so it is dropped too. The next goes
  // to slot 0, and its 1000 payload bytes set write_pos().
  EXPECT_EQ(push(401), Outcome::kDropped);
  EXPECT_FALSE(assembler.resyncing());
  EXPECT_EQ(push(1001), Outcome::kTaken);
  EXPECT_EQ(assembler.write_pos(), 1000u);
}

TEST(FrameAssembler, VerdictSaysWhyEachDatagramHadItsOutcome) {
  using wire::Verdict;
  FrameAssembler assembler;
  Frame buffer(wire::FRAME_BYTES);
  const auto start = FrameAssembler::Clock::now();
  auto push = [&](std::size_t length, net::Endpoint sender = kSender) {
    const Datagram d = bytes_of(length);
    assembler.push(d.data(), arriving(d.size(), sender, start), buffer.data());
    return assembler.last_verdict();
  };
  EXPECT_EQ(push(1001), Verdict::kSlice);
  EXPECT_EQ(push(0), Verdict::kEmpty);
  EXPECT_EQ(push(1002), Verdict::kOversize);
  EXPECT_EQ(push(65507), Verdict::kOversize);
  EXPECT_EQ(push(1001, kStranger), Verdict::kStranger);
  // Starts at 1: the first push filled slot 0 and the four rejected ones filled none, so 37 more
  // lead up to the last slot.
  for (int i = 1; i < wire::FULL_SLICE_COUNT; ++i) ASSERT_EQ(push(1), Verdict::kSlice);
  EXPECT_EQ(push(401), Verdict::kLastSlice);
  for (int i = 0; i < wire::FULL_SLICE_COUNT; ++i) ASSERT_EQ(push(1001), Verdict::kSlice);
  EXPECT_EQ(push(402), Verdict::kLongLast);
  EXPECT_EQ(push(1001), Verdict::kResync);
  EXPECT_EQ(push(401), Verdict::kResync);
  // The length that has just closed the resync is an ordinary short slice in slot 0.
  EXPECT_EQ(push(401), Verdict::kSlice);
}

TEST(FrameAssembler, CountsKernelDropsAcrossTheWrapOfTheirCounter) {
  FrameAssembler assembler;
  Frame buffer(wire::FRAME_BYTES);
  const Datagram d = bytes_of(1001);
  const auto now = FrameAssembler::Clock::now();
  for (const std::uint32_t drops : {0xFFFFFFF0u, 0xFFFFFFF0u, 0xFFFFFFFEu, 3u, 3u})
    assembler.push(d.data(), arriving(d.size(), kSender, now, drops), buffer.data());
  // The first reading counts in full, then 14 up to 0xFFFFFFFE, then 5 across the wrap to 3;
  // repeated readings add nothing. The sum, 0x100000003, needs more than 32 bits.
  EXPECT_EQ(assembler.stats().kernel_drops, std::uint64_t{0xFFFFFFF0} + 14 + 5);
}

// The switch-over survives a wall clock stepped either way while the followed sender A is
// silent, through the socket layer's placing of the kernel's stamps: B, which comes after
// `silence` of A on the monotonic clock, takes over when that silence passes 2 s and only then,
// however large the step. The step comes between two reads (the reader keeps up), or between
// B's arrival and its read.
TEST(FrameAssembler, SwitchOverSurvivesWallClockSteps) {
  using namespace std::chrono_literals;
  using std::chrono::milliseconds;
  struct StepCase {
    const char* name;
    std::chrono::hours step;
    milliseconds silence;
    bool step_before_read;  // the clock steps after B arrived, before it is read
    bool switches;
  };
  const StepCase cases[] = {
      {"set back, A active", -1h, 100ms, false, false},
      {"set back, A silent", -1h, 2100ms, false, true},
      {"set forward, A active", 1h, 100ms, false, false},
      {"set forward, A silent", 1h, 2100ms, false, true},
      {"set back while B waits, A active", -1h, 100ms, true, false},
      {"set back while B waits, A silent", -1h, 2100ms, true, true},
      {"set forward while B waits, A active", 1h, 100ms, true, false},
      {"set forward while B waits, A silent", 1h, 2100ms, true, true},
  };
  for (const StepCase& c : cases) {
    net::ArrivalTimeline timeline;
    net::ClockReading clocks{net::ArrivalClock::time_point{} + 1700000000s,
                             FrameAssembler::Clock::time_point{} + 5000s};
    // Passing time moves both clocks; a step, further down, moves `wall` alone.
    const auto advance = [&](milliseconds by) {
      clocks.wall += by;
      clocks.monotonic += by;
    };
    FrameAssembler assembler;
    Frame buffer(wire::FRAME_BYTES);
    const Datagram d = bytes_of(1001);
    const auto push = [&](net::Endpoint from, net::ArrivalClock::time_point stamp) {
      return assembler.push(d.data(),
                            arriving(d.size(), from, timeline.place(stamp, clocks), 0, stamp),
                            buffer.data());
    };
    // A arrives and is read at once; the read empties the queue.
    ASSERT_EQ(push(kSender, clocks.wall), Outcome::kTaken) << c.name;
    // Tells the timeline that nothing was waiting at this moment, so what is read later arrived
    // after it.
    timeline.emptied(clocks);
    advance(c.silence);
    // Taken before the wall clock steps below: a B that is already waiting keeps the old clock's
    // stamp, and one that comes after the step carries the new clock's.
    const net::ArrivalClock::time_point stamp_b =
        c.step_before_read ? clocks.wall : clocks.wall + c.step;
    clocks.wall += c.step;
    if (c.step_before_read) advance(5ms);  // B waits a moment in the queue
    push(kStranger, stamp_b);
    // B's next datagram, read at once. A step forward while B waited places B's first
    // datagram no later than the read before it (it cannot be told from a datagram that waited
    // that long), so there B may take over only with this one.
    advance(33ms);
    // Where B waited, this comes 2100 + 5 + 33 = 2138 ms after a silent A, but only 138 ms after
    // an active one, which must still be followed.
    push(kStranger, clocks.wall);
    EXPECT_EQ(assembler.sender(), c.switches ? kStranger : kSender) << c.name;
    // Following A as the first sender does not count as a switch, and B's second datagram must not
    // add another.
    EXPECT_EQ(assembler.stats().switches, c.switches ? 1u : 0u) << c.name;
  }
}

}  // namespace
