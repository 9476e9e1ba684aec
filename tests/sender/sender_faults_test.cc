// Fault injection on its own: what it does to the datagrams of many frames, measured against
// the binomial spread of its probabilities, and that a seed repeats a run.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "sender/fault_injector.h"
#include "wire/wire_format.h"

namespace {

using sender::FaultCounts;
using sender::FaultOptions;
using Plan = std::vector<int>;

const int kFrames = 2000;

std::vector<Plan> plans(const FaultOptions& faults, std::uint32_t seed, int frames,
                        FaultCounts& counts) {
  std::mt19937 rng(seed);
  std::vector<Plan> result;
  for (int f = 0; f < frames; ++f)
    result.push_back(sender::plan_sends(wire::SLICE_COUNT, faults, rng, counts));
  return result;
}

// What a receiver sees of one frame's plan.
struct Seen {
  int missing = 0;  // datagrams never sent
  int twice = 0;    // datagrams sent twice
  int late = 0;     // datagrams sent after one with a higher index
  int late_before_last_two = 0;
  std::vector<int> malformed = std::vector<int>(sender::kMalformedSizes.size(), 0);  // by size
};

Seen look_at(const Plan& plan) {
  Seen seen;
  std::vector<int> times(wire::SLICE_COUNT, 0);
  int highest = -1;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const int d = plan[i];
    if (d < 0) {
      const std::size_t k = static_cast<std::size_t>(-1 - d);
      EXPECT_LT(k, sender::kMalformedSizes.size());
      if (k < seen.malformed.size()) ++seen.malformed[k];
      continue;
    }
    EXPECT_LT(d, wire::SLICE_COUNT);
    if (times[static_cast<std::size_t>(d)]++ == 0 && d < highest) {
      ++seen.late;
      if (d < wire::SLICE_COUNT - 2) ++seen.late_before_last_two;
    }
    highest = std::max(highest, d);
  }
  for (const int t : times) {
    EXPECT_LE(t, 2);
    seen.missing += t == 0;
    seen.twice += t == 2;
  }
  return seen;
}

// Asserts that `hits` out of `trials` fits probability `p`: within five standard deviations of
// the binomial (a false alarm about once in two million seeds).
void expect_binomial(double hits, double trials, double p, const std::string& what) {
  const double sigma = std::sqrt(trials * p * (1 - p));
  EXPECT_NEAR(hits, trials * p, 5 * sigma + 1e-9)
      << what << ": " << hits << " of " << trials << " for p = " << p;
}

struct FaultCase {
  std::string name;
  FaultOptions faults;
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class FaultStatistics : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultStatistics, RatesFollowTheProbabilities) {
  const FaultOptions f = GetParam().faults;
  FaultCounts counts;
  Seen total;
  for (const Plan& plan : plans(f, 12345, kFrames, counts)) {
    const Seen s = look_at(plan);
    total.missing += s.missing;
    total.twice += s.twice;
    total.late += s.late;
    total.late_before_last_two += s.late_before_last_two;
    for (std::size_t k = 0; k < s.malformed.size(); ++k) total.malformed[k] += s.malformed[k];
  }
  int malformed = 0;
  for (const int m : total.malformed) malformed += m;
  const double datagrams = double{wire::SLICE_COUNT} * kFrames;
  // What was counted is what happened.
  EXPECT_EQ(counts.dropped, static_cast<std::uint64_t>(total.missing));
  EXPECT_EQ(counts.duplicated, static_cast<std::uint64_t>(total.twice));
  EXPECT_EQ(counts.reordered, static_cast<std::uint64_t>(total.late));
  EXPECT_EQ(counts.malformed, static_cast<std::uint64_t>(malformed));

  expect_binomial(total.missing, datagrams, f.drop, "dropped");
  // Duplicates are drawn for every datagram, and seen for those that were sent.
  expect_binomial(total.twice, datagrams - total.missing, f.duplicate, "duplicated");
  expect_binomial(malformed, datagrams, f.malformed, "malformed");
  // Every size is as likely as any other.
  for (const int m : total.malformed)
    expect_binomial(m, malformed, 1.0 / double(sender::kMalformedSizes.size()), "one size");
  if (f.drop == 0) {
    // Every datagram but the last may be held, unless it comes right after a held one; a held
    // datagram 37 makes only the last datagram, never eligible anyway, go first.
    const double eligible = double{wire::FULL_SLICE_COUNT} * kFrames - total.late_before_last_two;
    expect_binomial(total.late, eligible, f.reorder, "reordered");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Probabilities, FaultStatistics,
    ::testing::Values(FaultCase{"None", {0, 0, 0, 0}}, FaultCase{"Drop10", {0.1, 0, 0}},
                      FaultCase{"Drop1", {0.01, 0, 0}}, FaultCase{"Duplicate5", {0, 0.05, 0}},
                      FaultCase{"Reorder20", {0, 0, 0.2}}, FaultCase{"Reorder100", {0, 0, 1}},
                      FaultCase{"DuplicateAndReorder", {0, 0.3, 0.3}},
                      FaultCase{"All30", {0.3, 0.3, 0.3}}, FaultCase{"DropAll", {1, 0, 0}},
                      FaultCase{"DuplicateAll", {0, 1, 0}},
                      FaultCase{"Malformed5", {0, 0, 0, 0.05}},
                      FaultCase{"All20", {0.2, 0.2, 0.2, 0.2}}),
    [](const auto& p) { return p.param.name; });

TEST(FaultInjection, NoFaultsSendsEveryDatagramOnceInOrder) {
  FaultCounts counts;
  Plan in_order;
  for (int i = 0; i < wire::SLICE_COUNT; ++i) in_order.push_back(i);
  for (const Plan& plan : plans({}, 1, 10, counts)) EXPECT_EQ(plan, in_order);
}

TEST(FaultInjection, ReorderSwapsNeighboursOnly) {
  FaultCounts counts;
  // With certain reordering the datagrams go out in pairs, swapped: 1 0 3 2 ... 37 36 38.
  Plan swapped;
  for (int i = 0; i + 1 < wire::SLICE_COUNT; i += 2) {
    swapped.push_back(i + 1);
    swapped.push_back(i);
  }
  swapped.push_back(wire::SLICE_COUNT - 1);
  EXPECT_EQ(plans({0, 0, 1}, 3, 1, counts).front(), swapped);
}

TEST(FaultInjection, ASeedRepeatsTheRunAndAnotherSeedDoesNot) {
  const FaultOptions f{0.1, 0.1, 0.1};
  FaultCounts a, b, c;
  const auto first = plans(f, 42, 200, a);
  EXPECT_EQ(plans(f, 42, 200, b), first);
  EXPECT_EQ(a.dropped, b.dropped);
  EXPECT_NE(plans(f, 43, 200, c), first);
}

TEST(FaultInjection, OneFaultsDrawsDoNotShiftAnothers) {
  // Five draws per datagram whatever happens: adding the other faults to a run keeps exactly the
  // same datagrams dropped.
  FaultCounts a, b;
  const auto drop_only = plans({0.2, 0, 0, 0}, 7, 100, a);
  const auto all = plans({0.2, 0.5, 0.5, 0.5}, 7, 100, b);
  for (std::size_t f = 0; f < drop_only.size(); ++f) {
    for (int d = 0; d < wire::SLICE_COUNT; ++d) {
      const bool kept = std::count(drop_only[f].begin(), drop_only[f].end(), d) > 0;
      EXPECT_EQ(std::count(all[f].begin(), all[f].end(), d) > 0, kept)
          << "frame " << f << " datagram " << d;
    }
  }
  EXPECT_EQ(a.dropped, b.dropped);
}

}  // namespace
