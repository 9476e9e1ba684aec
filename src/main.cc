// frame-viewer: shows the frames a sender streams to UDP port 2015 in the window "test".
#include "frame_loop.h"

int main() {
  net::UdpSocket recv_socket = intake::start_receiver();
  viewer::run_frame_loop(recv_socket, [] {});
}
