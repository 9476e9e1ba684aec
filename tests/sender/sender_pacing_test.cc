// The sender's schedule, on a clock the test moves by hand.
#include <gtest/gtest.h>

#include "sender/pacer.h"

namespace {

using sender::Pacer;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

const Pacer::Clock::time_point kStart{std::chrono::seconds(1000)};

TEST(Pacer, DeadlinesAreAbsoluteSoLateWakeUpsDoNotDrift) {
  Pacer pacer(25, kStart);  // 40 ms a frame
  EXPECT_EQ(pacer.next(kStart), kStart);
  // Every wake-up 7 ms late: the deadlines stay on the 40 ms grid.
  for (int k = 1; k <= 1000; ++k) {
    const auto due = kStart + milliseconds(40 * k);
    ASSERT_EQ(pacer.next(due - milliseconds(33)), due) << "frame " << k;
  }
}

TEST(Pacer, PeriodsThatAreNoWholeNumberOfNanosecondsDoNotAddUp) {
  Pacer pacer(30, kStart);
  Pacer::Clock::time_point due;
  for (int k = 0; k <= 30 * 3600; ++k) due = pacer.next(due);
  // Frame 108000 of an hour at 30 fps is due exactly an hour on, to within a nanosecond.
  EXPECT_LE(std::chrono::abs(due - (kStart + std::chrono::hours(1))), nanoseconds(1));
}

TEST(Pacer, ShortDelaysAreCaughtUpLongStallsStartANewSchedule) {
  Pacer pacer(10, kStart);  // 100 ms a frame
  pacer.next(kStart);
  // Half a period late: still on the old grid, sent at once.
  EXPECT_EQ(pacer.next(kStart + milliseconds(150)), kStart + milliseconds(100));
  // Stalled for a second: a new grid from now.
  const auto now = kStart + milliseconds(1200);
  EXPECT_EQ(pacer.next(now), now);
  EXPECT_EQ(pacer.next(now + milliseconds(1)), now + milliseconds(100));

  // At 50 fps, 200 ms late is ten frames behind, caught up back to back.
  Pacer fast(50, kStart);
  fast.next(kStart);
  const auto busy = kStart + milliseconds(220);
  for (int k = 1; k <= 11; ++k) EXPECT_EQ(fast.next(busy), kStart + milliseconds(20 * k)) << k;
  EXPECT_EQ(fast.next(busy), kStart + milliseconds(240));
  // 300 ms late is too far behind.
  const auto stalled = kStart + milliseconds(560);
  EXPECT_EQ(fast.next(stalled), stalled);
}

}  // namespace
