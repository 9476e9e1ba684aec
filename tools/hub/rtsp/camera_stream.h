// One camera's H.264 samples, from its one encoder (camera_encoders.h), into the appsrc of every
// RTSP media prepared for it (normally one; two only while one stops and the next starts). The
// stream wants the camera from the encoders while a media is attached, and no longer once none
// is: nobody watching costs no encoding.
//
// appsrc stamps a buffer with its running time (the clock's time less the base time) as it is
// pushed. A pipeline on its way to playing gives its elements the clock before their base time,
// so a sample pushed in between would carry the clock's absolute time, hours ahead of the
// samples after it, and the stream's sink would hold everything back until then. Samples
// therefore go to a source only while it plays, or when its own thread has asked for one (which
// it does only then). A source starts at once at a key frame, which prerolls its media: the one
// an encoder its media's want started made of the camera's newest frame; or a running encoder's
// last, followed by the camera's next frame made one (by all the samples since, from a silent
// camera); else the key frame it asks the encoders for (the camera's next frame, or its newest
// again when it is silent).
// A source that falls behind by kMostQueued samples drops them until a key frame, rather than
// send what no player could decode.
#pragma once

#include <gst/gst.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hub/video/camera_encoders.h"
#include "hub/video/h264_sample.h"

namespace hub {

class CameraStream : public H264Sink, public std::enable_shared_from_this<CameraStream> {
 public:
  static constexpr guint64 kMostQueued = 4;
  // The samples since the last key frame kept for a source's start: a second's at up to 90
  // frames a second.
  static constexpr std::size_t kGopKept = 90;

  // `encoders` must outlive the stream, or its retire().
  CameraStream(std::string camera, CameraEncoders& encoders);
  ~CameraStream() override;
  CameraStream(const CameraStream&) = delete;
  CameraStream& operator=(const CameraStream&) = delete;

  // `source` (an appsrc of the samples' caps, whose reference the stream takes over) receives
  // the camera's samples from now until detach(), beginning with a key frame that it gets as
  // soon as it asks for data, so that a client is answered (the media prerolls) without waiting
  // for the camera, which may be silent.
  void attach(GstElement* source);
  void detach(GstElement* source);
  void detach_all();

  // A player joined the running media of `source`: a key frame, so that it shows a picture at
  // once, even when the camera is silent.
  void start_player(GstElement* source);

  // The encoders are called no more, and give the stream nothing more: its server goes, and its
  // medias may outlive it (and the encoders) for a while.
  void retire();

  void take(std::shared_ptr<const H264Sample> sample) override;
  void forget(const std::string& camera_id) override;

  // How many medias it feeds.
  std::size_t sources() const;
  const std::string& camera() const { return camera_; }

 private:
  struct Source {
    GstElement* element;
    bool fed = false;               // has taken a sample since its last key frame (its first, one)
    bool asked = false;             // its thread asked for data before it had any: it plays
    bool played = false;            // a player has joined
    std::shared_ptr<GstCaps> caps;  // those it was given, an encoder's; none before its first
  };

  static void on_need_data(GstElement* source, guint, gpointer self);
  void need_data(GstElement* source);
  // Under the lock: a sample into a source, from a key frame on; `bounded`: not past
  // kMostQueued waiting.
  static void push(Source& source, const std::shared_ptr<const H264Sample>& sample, bool bounded);
  // Stops wanting the camera when no source is left; without the lock.
  void wanted_by(std::size_t sources);

  const std::string camera_;
  // Held while the encoders are called (never with mutex_, which take() needs); guards encoders_,
  // null once retired.
  std::mutex demand_mutex_;
  CameraEncoders* encoders_;
  mutable std::mutex mutex_;  // guards what follows
  std::vector<Source> sources_;
  // The samples from the camera's last key frame on, kGopKept at most (none once more have
  // followed it): what a source is given first.
  std::vector<std::shared_ptr<const H264Sample>> gop_;
};

}  // namespace hub
