// What the hub's outlets (the web server, the RTSP server) receive from its intake: every complete
// frame of every camera, converted once for all of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace hub {

// One complete frame of one camera. Immutable once published: outlets on other threads share it
// through a shared_ptr and never copy its pixels.
struct CameraFrame {
  std::string camera_id;     // the camera's name, or its sender's IPv4 address in dotted form
  std::uint64_t number = 0;  // per camera, from 1, counting only complete frames
  // When its last datagram arrived, on the monotonic clock.
  std::chrono::steady_clock::time_point completed{};
  std::vector<std::uint8_t> rgb565;  // the assembled frame, wire::FRAME_BYTES bytes
  // The frame as the viewer converts it (BGR, 8 bits a channel), scaled by the hub's --scale with
  // the viewer's interpolation: FRAME_COLS*scale x FRAME_ROWS*scale.
  cv::Mat picture;
};

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // Called on the hub's workers for every complete frame (see Intake): a camera's frames one at
  // a time and in order, different cameras' at once. Must not wait (on a client, the disk, a
  // broker): what an outlet makes of the frame (an encoding, a detection) it makes here, in the
  // frame's one pass, and what would wait it hands to its own thread.
  virtual void publish(std::shared_ptr<const CameraFrame> frame) = 0;
  // Called on the intake thread when a camera has left the hub's table (another took its place):
  // the outlet lets go of its frames and closes its clients. Frames published for that id later
  // are a new camera's. Must not block.
  virtual void forget(const std::string& camera_id) = 0;
};

}  // namespace hub
