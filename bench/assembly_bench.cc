// Frame assembly from in-memory datagrams, and the sender's packing of a frame into datagrams.
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "wire/frame_assembler.h"

namespace {

void BM_AssembleFrame(benchmark::State& state) {
  wire::PackedFrame packed;
  packed.pack(bench::sample_frame(1).data(), {});
  std::vector<std::uint8_t> frame(wire::FRAME_BYTES);
  wire::FrameAssembler assembler;
  const net::Endpoint from{net::kLoopbackAddress, 40000};
  net::Received received{0, false, from};
  // One arrival time, taken before the loop, serves every datagram, so the timed part holds no
  // clock reads of the benchmark's own.
  received.monotonic_arrival = wire::FrameAssembler::Clock::now();
  for (auto _ : state) {
    for (int i = 0; i < wire::SLICE_COUNT; ++i) {
      received.length = packed.length(i);
      benchmark::DoNotOptimize(assembler.push(packed.data(i), received, frame.data()));
    }
    benchmark::ClobberMemory();
  }
  // Each iteration pushes the same whole frame again, so completions must match iterations one for
  // one; otherwise the time would not be that of full assembly.
  if (assembler.stats().complete != static_cast<std::uint64_t>(state.iterations()))
    state.SkipWithError("a frame did not complete");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AssembleFrame);

void BM_PackFrame(benchmark::State& state) {
  const auto frame = bench::sample_frame(1);
  wire::PackedFrame packed;
  for (auto _ : state) {
    packed.pack(frame.data(), {});
    // The pointer escapes here and the clobber counts as a read of memory, so the compiler cannot
    // drop the packing.
    benchmark::DoNotOptimize(packed.data(0));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PackFrame);

}  // namespace
