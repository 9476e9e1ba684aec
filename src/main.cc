// frame-viewer: shows the frames a sender streams to UDP port 2015 in the window "test".
#include "display/show_frame.h"
#include "intake/receiver.h"

int main() {
  net::UdpSocket recv_socket = intake::start_receiver();
  intake::FrameReceiver receiver(recv_socket);
  for (;;) {
    cv::Mat rimg = intake::assemble_frame(receiver);
    display::show_frame(rimg);
  }
}
