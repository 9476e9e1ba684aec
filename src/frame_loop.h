// The viewer's frame loop: one frame assembled, then shown, for ever.
#pragma once

#include <opencv2/core.hpp>

#include "display/show_frame.h"
#include "display/window_system.h"
#include "intake/receiver.h"

namespace viewer {

// Assembles each frame from `recv_socket` and shows it; `on_shown()` runs after every shown frame
// (a no-op in the viewer; benchmarks count with it). Never returns: a failing receive ends the
// process with status 1. The frame image and the display's images are kept across frames, so
// the steady state allocates nothing.
template <typename OnShown>
[[noreturn]] void run_frame_loop(net::UdpSocket& recv_socket, OnShown on_shown) {
  display::configure_window_system();
  display::limit_imaging_threads();
  intake::FrameReceiver receiver(recv_socket);
  cv::Mat rimg;
  picture::ShowBuffers buffers;
  for (bool first = true;; first = false) {
    intake::assemble_frame(receiver, rimg);
    // The first frame opens the window.
    if (first) display::check_window_system();
    display::show_frame(rimg, buffers);
    on_shown();
  }
}

}  // namespace viewer
