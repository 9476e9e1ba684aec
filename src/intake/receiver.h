// The viewer's intake: start-up of the receiving socket and the assembly of whole frames from it.
#pragma once

#include <opencv2/core.hpp>

#include "intake/frame_receiver.h"
#include "net/socket.h"
#include "wire/wire_format.h"

namespace intake {

// Prints the start-up lines, starts the socket layer and binds a UDP socket to RECEIVE_PORT on
// every local IPv4 interface. On failure prints the failure's message and ends the process with
// status 1.
net::UdpSocket start_receiver();

// Fills `rimg` with the next complete frame. `rimg` is empty (a new frame image is made) or the
// frame image of an earlier call, which is reused without allocation. A failing receive ends the
// process with status 1 and no message.
void assemble_frame(FrameReceiver& receiver, cv::Mat& rimg);

}  // namespace intake
