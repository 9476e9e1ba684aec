// Each camera's H.264 for the live pages that show it so: the samples of the camera's one
// encoder (camera_encoders.h, no second encoding) packed as fragmented MP4, a fragment per frame
// made as the frame is encoded, for Media Source Extensions. The encoder runs for a camera only
// while some page shows it in H.264: the web server's thread says which (watch(), unwatch()).
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace hub {

class CameraEncoders;

// A piece of a camera's MP4 for the pages. `init` (ftyp and moov) is what a page needs before the
// first fragment it plays, the same for every fragment of one encoder's stream; `key` fragments
// begin with a key frame, from which a page may start.
struct LivePiece {
  std::string camera;
  std::shared_ptr<const std::string> init;
  std::shared_ptr<const std::string> fragment;
  bool key = false;
};

class LiveH264 {
 public:
  // `piece` is called with each piece, in order per camera, on the thread that encoded its frame
  // (a worker, or the caller of watch() and key_frame()); it must not block. A camera whose
  // stream ends (the camera left, or its encoder failed) begins a new one, whose pieces carry
  // another init.
  struct Outlets {
    std::function<void(LivePiece)> piece;
  };

  virtual ~LiveH264() = default;
  // Some page shows the camera in H.264 now; the first piece comes promptly, a key fragment.
  virtual void watch(const std::string& camera) = 0;
  // No page does any more.
  virtual void unwatch(const std::string& camera) = 0;
  // Another page starts on the camera, or one fell behind: a key fragment promptly.
  virtual void key_frame(const std::string& camera) = 0;
};

// The live page's binary message of a piece of a camera's MP4: a zero byte (a frame's message
// begins with its id's length, never 0), the kind (1: the init, 2: a fragment), the id's length
// in one byte, the id, then the piece's bytes.
enum class LivePieceKind : char { kInit = 1, kFragment = 2 };
inline std::string live_h264_message(const std::string& camera, LivePieceKind kind,
                                     const std::string& bytes) {
  std::string message{'\0', static_cast<char>(kind), static_cast<char>(camera.size())};
  message.reserve(message.size() + camera.size() + bytes.size());
  message += camera;
  message += bytes;
  return message;
}

// Over `encoders`, which must outlive it. Linux only, as the encoders are.
std::unique_ptr<LiveH264> make_live_h264(CameraEncoders& encoders, LiveH264::Outlets outlets);

}  // namespace hub
