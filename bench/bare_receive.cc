// bare-receive COUNT_FILE: the floor of the end-to-end benchmark. Binds UDP port 2015 with the
// viewer's receive buffer and drains it in batches of the viewer's size, doing nothing with the
// datagrams but counting them into COUNT_FILE.
#include <cstdio>

#include "bench_support.h"
#include "intake/receiver.h"
#include "net/datagram_batch.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s COUNT_FILE\n", argv[0]);
    return 2;
  }
  bench::CountFile datagrams(argv[1]);
  net::UdpSocket socket;
  bench::check(socket.open());
  int granted = 0;
  bench::check(socket.request_receive_buffer(wire::RECEIVE_BUFFER_BYTES, granted));
  bench::check(socket.bind({net::kAnyAddress, wire::RECEIVE_PORT}));
  net::DatagramBatch batch(intake::RECEIVE_BATCH, intake::RECEIVE_BUFFER_SIZE);
  for (;;) {
    bench::check(batch.receive(socket));
    datagrams.add(batch.size());
  }
}
