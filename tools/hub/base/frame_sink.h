// What the hub's outlets (the web server, the RTSP server, the encoders...) receive from its
// intake: every complete frame of every camera, whose picture is made once for all of them, by
// the first that asks (camera_frame.h).
#pragma once

#include <memory>
#include <string>

#include "hub/base/camera_frame.h"

namespace hub {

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
