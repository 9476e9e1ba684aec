#include "intake/receiver.h"

#include <cstdio>
#include <cstdlib>

#include "picture/convert_frame.h"

namespace intake {

net::UdpSocket start_receiver() {
  std::printf("\nInitialising Winsock...");
  std::fflush(stdout);
  if (net::SysError error = net::start_socket_layer()) {
    std::printf("Failed. Error Code : %d", error.code);
    std::exit(1);
  }
  std::printf("Initialised.\n");

  net::UdpSocket recv_socket;
  if (net::SysError error = recv_socket.open()) {
    std::printf("Could not create socket : %d", error.code);
    std::exit(1);
  }
  std::printf("Socket created.\n");

  // Best effort: with less the viewer still works, it only rides out shorter stalls.
  int granted = 0;
  (void)recv_socket.request_receive_buffer(wire::RECEIVE_BUFFER_BYTES, granted);

  if (net::SysError error = recv_socket.bind(net::Endpoint{net::kAnyAddress, wire::RECEIVE_PORT})) {
    std::printf("Bind failed with error code : %d", error.code);
    std::exit(1);
  }
  std::puts("Bind done");
  // The process never ends normally, so the lines must not wait in a buffer when the console is
  // a pipe.
  std::fflush(stdout);
  return recv_socket;
}

void assemble_frame(FrameReceiver& receiver, cv::Mat& rimg) {
  // Every byte is written by the assembler, so the image needs no clearing here.
  if (rimg.empty()) rimg = picture::new_frame_image();
  if (receiver.next_frame(rimg.data)) std::exit(1);
}

}  // namespace intake
