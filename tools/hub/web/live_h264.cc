/*
 * Packs the samples of the cameras' encoders into fragmented MP4, one stream per camera. As a sink
 * it gets samples in take(), which muxes under the mutex and hands the piece on after releasing
 * it. A stream is made at a key frame and dropped when the camera is forgotten or unwatched, its
 * encoder changes or its muxer fails; the next key frame then makes another. Calls into the
 * encoders are made without the mutex, because they may deliver a sample on the same thread.
 */
#include "hub/web/live_h264.h"

#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

#include "hub/base/log.h"
#include "hub/video/camera_encoders.h"
#include "hub/video/h264_sample.h"
#include "hub/video/mp4_muxer.h"

namespace hub {
namespace {

using Steady = std::chrono::steady_clock;

class MuxedLiveH264 final : public LiveH264, public H264Sink {
 public:
  MuxedLiveH264(CameraEncoders& encoders, Outlets outlets)
      : encoders_(encoders), outlets_(std::move(outlets)) {
    encoders_.add_sink(*this, CameraEncoders::Wants::chosen_cameras);
  }
  // Removed before the members go, since the encoders hold a reference to this sink.
  ~MuxedLiveH264() override { encoders_.remove_sink(*this); }

  void watch(const std::string& camera) override { encoders_.want(*this, camera); }
  void unwatch(const std::string& camera) override {
    // Stopped before the stream is erased: in the other order, a key frame taken in between would
    // make the stream again.
    encoders_.stop_wanting(*this, camera);
    std::lock_guard<std::mutex> lock(mutex_);
    streams_.erase(camera);
  }
  void key_frame(const std::string& camera) override { encoders_.key_frame_for(*this, camera); }

  void take(std::shared_ptr<const H264Sample> sample) override {
    LivePiece piece;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      piece = mux(*sample);
    }
    // An empty piece means that mux() had nothing to send. The mutex is free here, so the outlet
    // may call back into this object.
    if (piece.fragment) outlets_.piece(std::move(piece));
  }

  void forget(const std::string& camera) override {
    std::lock_guard<std::mutex> lock(mutex_);
    streams_.erase(camera);
  }

 private:
  struct Stream {
    std::shared_ptr<GstCaps> caps;  // the encoder's, whose stream this is
    std::unique_ptr<Mp4Muxer> muxer;
    std::shared_ptr<const std::string> init;
    std::string made;             // the fragment being made
    Steady::time_point origin{};  // the first frame's time, the MP4's start
  };

  // Under mutex_: the sample's fragment, with a stream of its own begun at a key frame; none when
  // the sample cannot begin one or the muxer fails.
  LivePiece mux(const H264Sample& sample) {
    auto found = streams_.find(sample.camera_id);
    // A new encoder (after one failed) has a stream of its own.
    if (found != streams_.end() && found->second.caps != sample.caps) {
      streams_.erase(found);
      found = streams_.end();
    }
    if (found == streams_.end()) {
      // A page cannot decode from the middle of a group of frames, so samples before the first key
      // frame are dropped.
      if (!sample.key) return {};
      found = streams_.emplace(sample.camera_id, Stream{}).first;
      Stream& fresh = found->second;
      fresh.caps = sample.caps;
      fresh.origin = sample.completed;
      try {
        std::string init;
        // The muxer must hand over its init while it is constructed: `init` is a local, read right
        // after. `fresh` may be kept by reference, as a map's nodes do not move when others are
        // added or erased.
        fresh.muxer = std::make_unique<Mp4Muxer>(
            H264Format::of(sample.caps.get()),
            [&fresh, &init](Mp4Muxer::Piece piece, std::string_view bytes) {
              (piece == Mp4Muxer::Piece::kInit ? init : fresh.made).append(bytes);
            },
            Mp4Muxer::Fragments::kPerFrame);
        fresh.init = std::make_shared<const std::string>(std::move(init));
      } catch (const std::exception& e) {
        log_error("web", "camera %s: no live H.264: %s", sample.camera_id.c_str(), e.what());
        streams_.erase(found);
        return {};
      }
    }
    Stream& stream = found->second;
    try {
      // Times count from the stream's first frame: that one is at 0, and one completed 33 ms later
      // at 33 ms.
      stream.muxer->add(sample, sample.completed - stream.origin);
    } catch (const std::exception& e) {
      log_error("web", "camera %s: no live H.264: %s", sample.camera_id.c_str(), e.what());
      streams_.erase(found);
      return {};
    }
    // The exchange leaves `made` empty, so the next fragment does not begin with this one's bytes.
    LivePiece piece{sample.camera_id, stream.init,
                    std::make_shared<const std::string>(std::exchange(stream.made, {})),
                    sample.key};
    return piece;
  }

  CameraEncoders& encoders_;
  const Outlets outlets_;
  std::mutex mutex_;  // guards streams_
  std::map<std::string, Stream> streams_;
};

}  // namespace

std::unique_ptr<LiveH264> make_live_h264(CameraEncoders& encoders, LiveH264::Outlets outlets) {
  return std::make_unique<MuxedLiveH264>(encoders, std::move(outlets));
}

}  // namespace hub
