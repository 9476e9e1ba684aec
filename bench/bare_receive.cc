// bare-receive COUNT_FILE [BUFFER_BYTES]: the floor of the end-to-end benchmarks. Binds UDP port
// 2015 with the viewer's receive buffer (or BUFFER_BYTES, as SO_RCVBUF takes it: as root past
// net.core.rmem_max) and drains it in batches of the viewer's size, doing nothing with the
// datagrams but counting them into COUNT_FILE.
#include <cstdio>
#include <cstdlib>

#include "bench_support.h"
#include "intake/receiver.h"
#include "net/datagram_batch.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s COUNT_FILE [BUFFER_BYTES]\n", argv[0]);
    return 2;
  }
  const int buffer = argc == 3 ? std::atoi(argv[2]) : wire::RECEIVE_BUFFER_BYTES;
  if (buffer <= 0) {
    std::fprintf(stderr, "BUFFER_BYTES must be above 0\n");
    return 2;
  }
  bench::CountFile datagrams(argv[1]);
  net::UdpSocket socket;
  bench::check(socket.open());
  int granted = 0;
  bench::check(socket.request_receive_buffer(buffer, granted));
  bench::check(socket.bind({net::kAnyAddress, wire::RECEIVE_PORT}));
  net::DatagramBatch batch(intake::RECEIVE_BATCH, intake::RECEIVE_BUFFER_SIZE);
  for (;;) {
    bench::check(batch.receive(socket));
    datagrams.add(batch.size());
  }
}
