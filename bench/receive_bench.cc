// Receiving one frame over loopback: one receive call per datagram (the viewer's former loop),
// the viewer's batched FrameReceiver, and the floor: draining the datagrams in batches without
// assembling them. The 39 datagrams wait in the socket before the timed part starts.
#include <benchmark/benchmark.h>

#include <array>

#include "bench_support.h"
#include "intake/receiver.h"
#include "net/datagram_batch.h"

namespace {

class Loopback {
 public:
  Loopback() { packed_.pack(bench::sample_frame(1).data(), {}); }

  // Queues one frame's datagrams with the timer stopped.
  void queue_frame(benchmark::State& state) {
    state.PauseTiming();
    bench::send_frame(link_.sender, packed_, link_.to);
    state.ResumeTiming();
  }

  net::UdpSocket& socket() { return link_.receiver; }

 private:
  bench::LoopbackLink link_;
  wire::PackedFrame packed_;
};

void BM_ReceiveFrame_OneCallPerDatagram(benchmark::State& state) {
  Loopback loopback;
  wire::FrameAssembler assembler;
  std::array<std::uint8_t, intake::RECEIVE_BUFFER_SIZE> buf{};
  std::vector<std::uint8_t> frame(wire::FRAME_BYTES);
  for (auto _ : state) {
    loopback.queue_frame(state);
    for (;;) {
      net::Received received;
      bench::check(loopback.socket().receive(buf.data(), buf.size(), received));
      if (assembler.push(buf.data(), received, frame.data()) == wire::Outcome::kComplete) break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceiveFrame_OneCallPerDatagram);

void BM_ReceiveFrame_Batched(benchmark::State& state) {
  Loopback loopback;
  intake::FrameReceiver receiver(loopback.socket());
  std::vector<std::uint8_t> frame(wire::FRAME_BYTES);
  for (auto _ : state) {
    loopback.queue_frame(state);
    bench::check(receiver.next_frame(frame.data()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceiveFrame_Batched);

void BM_DrainFrame_BareBatched(benchmark::State& state) {
  Loopback loopback;
  net::DatagramBatch batch(intake::RECEIVE_BATCH, intake::RECEIVE_BUFFER_SIZE);
  for (auto _ : state) {
    loopback.queue_frame(state);
    for (std::size_t taken = 0; taken < wire::SLICE_COUNT; taken += batch.size())
      bench::check(batch.receive(loopback.socket()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DrainFrame_BareBatched);

}  // namespace
