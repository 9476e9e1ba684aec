// One camera's pictures into the appsrc of every RTSP media prepared for it (normally one; two
// only while one stops and the next starts), as zero-copy buffers.
//
// appsrc stamps a buffer with its running time (the clock's time less the base time) as it is
// pushed. A pipeline on its way to playing gives its elements the clock before their base time,
// so a frame pushed in between would carry the clock's absolute time, hours ahead of the frames
// after it, and the stream's sink would hold everything back until then. Frames therefore go to
// a source only while it plays, or when its own thread asks for one (which it does only then).
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hub/base/frame_sink.h"

namespace hub {

class CameraStream : public std::enable_shared_from_this<CameraStream> {
 public:
  explicit CameraStream(std::string camera);
  ~CameraStream();
  CameraStream(const CameraStream&) = delete;
  CameraStream& operator=(const CameraStream&) = delete;

  // `source` (an appsrc, whose reference the stream takes over) receives the camera's frames
  // from now until detach(). When its queue runs empty and it has had no frame yet, it gets the
  // newest one at once, so that a client is answered (the media prerolls) without waiting for
  // the camera, which may be silent.
  void attach(GstElement* source);
  void detach(GstElement* source);
  void detach_all();

  // A player joined the running media of `source`: the camera's newest frame again, made a key
  // frame, so that the player shows a picture at once, even when the camera is silent.
  void start_player(GstElement* source);

  void push(const std::shared_ptr<const CameraFrame>& frame);

  std::size_t encoders() const;
  const std::string& camera() const { return camera_; }

 private:
  struct Encoder {
    GstElement* source;
    bool fed;  // whether its appsrc took a frame
    // When the last frame that the encoder was told to make a key frame of was completed.
    std::chrono::steady_clock::time_point last_key;
  };
  enum class Asker { camera, source_thread };

  static void on_need_data(GstElement* source, guint, gpointer self);
  void need_data(GstElement* source);
  static void push_to(Encoder& encoder, const std::shared_ptr<const CameraFrame>& frame,
                      bool key_frame, Asker asker);

  const std::string camera_;
  mutable std::mutex mutex_;
  std::vector<Encoder> encoders_;
  std::shared_ptr<const CameraFrame> latest_;
};

}  // namespace hub
