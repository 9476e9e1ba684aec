#include "frame_source.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "common/command_line.h"
#include "picture.h"

namespace sender {
namespace {

class PatternSource : public FrameSource {
 public:
  explicit PatternSource(const Pattern& pattern) : pattern_(pattern) {}
  bool next(cv::Mat& picture) override {
    picture = draw_pattern(pattern_, index_++);
    return true;
  }

 private:
  Pattern pattern_;
  std::uint64_t index_ = 0;
};

class ImageSource : public FrameSource {
 public:
  explicit ImageSource(const std::string& path) {
    const cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
    if (image.empty()) throw tool::UsageError("cannot read an image from " + path);
    fitted_ = fit_picture(image);
  }
  bool next(cv::Mat& picture) override {
    picture = fitted_;
    return true;
  }

 private:
  cv::Mat fitted_;
};

// A video file or a camera through OpenCV's video input. The first picture is read on opening
// and handed out by the first next().
class CaptureSource : public FrameSource {
 public:
  explicit CaptureSource(const SourceOptions& source) : source_(source) {
    const std::string name = source.kind == SourceOptions::Kind::camera
                                 ? "camera " + std::to_string(source.camera)
                                 : "video " + source.path;
    if (!open()) throw tool::UsageError("cannot open " + name);
    cv::Mat raw;
    if (!capture_.read(raw) || raw.empty())
      throw tool::UsageError("cannot read a picture from " + name);
    first_ = fit_picture(raw);
  }

  bool next(cv::Mat& picture) override {
    if (!first_.empty()) {
      picture = first_;
      first_.release();
      return true;
    }
    cv::Mat raw;
    if (!read(raw)) return false;
    picture = fit_picture(raw);
    return true;
  }

 private:
  // Files go to FFmpeg only: it reads nearly every format and, unlike GStreamer, rejects a
  // file that is no video without printing to the terminal. On Linux cameras go to V4L2 only,
  // without probing FireWire and other backends first.
  bool open() {
    if (source_.kind != SourceOptions::Kind::camera)
      return capture_.open(source_.path, cv::CAP_FFMPEG);
#ifdef __linux__
    return capture_.open(source_.camera, cv::CAP_V4L2);
#else
    return capture_.open(source_.camera);
#endif
  }

  bool read(cv::Mat& raw) {
    if (capture_.read(raw) && !raw.empty()) return true;
    // Reopening works for every container, where seeking back does not.
    if (!source_.loop || !open()) return false;
    return capture_.read(raw) && !raw.empty();
  }

  SourceOptions source_;
  cv::VideoCapture capture_;
  cv::Mat first_;
};

}  // namespace

std::unique_ptr<FrameSource> open_source(const SourceOptions& source) {
  switch (source.kind) {
    case SourceOptions::Kind::pattern:
      return std::make_unique<PatternSource>(source.pattern);
    case SourceOptions::Kind::image:
      return std::make_unique<ImageSource>(source.path);
    case SourceOptions::Kind::video:
#ifdef _WIN32
      // The Windows build's OpenCV has no FFmpeg, and its Media Foundation capture does not
      // build with MinGW-w64.
      throw tool::UsageError(
          "--video is not available on Windows: this build reads no video files");
#endif
    case SourceOptions::Kind::camera:
      break;
  }
  return std::make_unique<CaptureSource>(source);
}

}  // namespace sender
