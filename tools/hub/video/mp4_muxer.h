// A fragmented MP4 of one camera's H.264 samples (h264_sample.h), muxed by FFmpeg's MP4 muxer
// (libavformat) on the caller's thread, without encoding again and without a thread of its own.
// Its bytes come out in whole pieces, each as soon as it is made: first the init segment (ftyp
// and an empty moov, made with the muxer), then a fragment (a moof and its mdat) per key frame,
// handed on when the next key frame is added (the fragment's frames are then all known) and by
// finish(). Each frame keeps the time it is given, so a pause of the camera stays a pause. The
// pieces go where the muxer is told: to a callback (memory, a socket's queue), or to a file
// descriptor through Mp4FileOutput, which never waits on one that is non-blocking (a pipe, a
// socket) and keeps what it could not write yet.
//
// A file cut at any moment (kill -9, a full disk) holds every fragment written before; the one
// being written is cut back by record/mp4_tail.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "hub/video/h264_sample.h"

namespace hub {

// The muxer failed: libavformat refused a call, or the output did. what() names the call and
// says why; error_number is the output's errno when a write failed (ENOSPC: the disk is full),
// else 0.
struct Mp4Error : std::runtime_error {
  Mp4Error(const std::string& what, int error_number_)
      : std::runtime_error(what), error_number(error_number_) {}
  int error_number;
};

// What the MP4's track is: the stream's AVC decoder configuration (avcC: its parameter sets) and
// its picture's size.
struct H264Format {
  std::string avc_config;
  int width = 0;
  int height = 0;

  // From the caps the cameras' encoders give their samples (video/x-h264, stream-format=avc,
  // codec_data, width, height). Throws Mp4Error when they lack one.
  static H264Format of(const GstCaps* caps);
};

class Mp4Muxer {
 public:
  enum class Piece {
    kInit,      // ftyp and moov: what a player needs before any fragment
    kFragment,  // moof and mdat: the frames from a key frame up to the next
  };
  // Called on the muxer's caller's thread with each piece, whole, in order. May throw: the call
  // of the muxer that made the piece throws it on (the muxer then takes nothing more).
  using Output = std::function<void(Piece piece, std::string_view bytes)>;

  enum class Fragments {
    // From a key frame up to the next, handed on when the next comes: each frame shows until the
    // next one's time (files, downloads).
    kPerKeyFrame,
    // Each frame a fragment of its own, handed on as it is added, so that a live player need not
    // wait a second for it. Its fragment starts at its time, and it shows as long as the time
    // since the frame before, at most kLastFrame (the next is not known yet): a frame that comes
    // sooner than that waits for the one before to end, a frame after a pause follows a gap.
    kPerFrame,
  };

  // Loads FFmpeg's libavformat now, which the first MP4 does otherwise (the hub loads it only
  // where it makes MP4s: it brings every codec library of Debian's FFmpeg). Throws Mp4Error
  // saying why it cannot.
  static void load();

  // Opens the MP4 and hands its init segment to `output` at once. Throws Mp4Error.
  Mp4Muxer(const H264Format& format, Output output, Fragments fragments = Fragments::kPerKeyFrame);
  ~Mp4Muxer();
  Mp4Muxer(const Mp4Muxer&) = delete;
  Mp4Muxer& operator=(const Mp4Muxer&) = delete;

  // One access unit (AVC: NAL units after their 4-byte lengths), shown `at` after the MP4's
  // start. The first must be a key frame, at 0 or later. A time no later than the last frame's is
  // moved just past it (the file's time line runs forward). Per key frame, a key frame first
  // hands on the fragment before it; per frame, the frame's own fragment is handed on. Throws
  // Mp4Error.
  void add(std::string_view access_unit, bool key, std::chrono::nanoseconds at);
  void add(const H264Sample& sample, std::chrono::nanoseconds at) {
    add(sample.bytes, sample.key, at);
  }
  // Hands on the last fragment, its last frame shown for kLastFrame; nothing is added after.
  // Throws Mp4Error.
  void finish();

  // How long the last frame of an MP4 shows (a frame of the cameras' usual 30 fps).
  static constexpr std::chrono::nanoseconds kLastFrame{33'333'333};
  // The time scale of the MP4's track: 90 kHz, as RTP and MPEG streams count.
  static constexpr int kTimescale = 90000;

  std::uint64_t frames() const { return frames_; }

 private:
  struct Context;
  void deliver(Piece piece);

  std::unique_ptr<Context> context_;
  Output output_;
  const bool per_frame_;
  std::string made_;  // what libavformat wrote since the last piece
  std::int64_t last_dts_ = -1;
  std::int64_t shown_until_ = 0;  // per frame: the end of the last frame's time to show
  std::uint64_t frames_ = 0;
  bool finished_ = false;
};

// Pieces written to a file descriptor (not owned, left open), for Mp4Muxer::Output. A blocking
// descriptor (a file) takes every piece whole before write() returns; a non-blocking one (a pipe,
// a socket) takes what it can, and the rest waits in memory for flush(), in order.
class Mp4FileOutput {
 public:
  explicit Mp4FileOutput(int fd) : fd_(fd) {}

  // Writes `bytes` after what still waits. Throws Mp4Error naming write() and its errno.
  void write(std::string_view bytes);
  // Writes what waits, as much as the descriptor takes now; true when nothing is left. Throws as
  // write() does.
  bool flush();
  // Bytes not written yet.
  std::size_t unwritten() const { return waiting_.size() - written_; }

  // The muxer's output into this.
  Mp4Muxer::Output output() {
    return [this](Mp4Muxer::Piece, std::string_view bytes) { write(bytes); };
  }

 private:
  int fd_;
  std::string waiting_;
  std::size_t written_ = 0;  // of waiting_
};

}  // namespace hub
