/*
 * Feeds one camera's samples through a muxer into a buffered output on a file descriptor. Muxing
 * and flushing run through attempt(), which turns the first Mp4Error into a lasting kFailed state
 * instead of letting it reach the caller. add() flushes old bytes before it muxes new ones,
 * finish() makes the last ones, and poll() closes the file once none are left.
 */
#include "hub/record/segment_writer.h"

#include <fcntl.h>
#include <gst/gst.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "hub/video/mp4_muxer.h"

namespace hub {

struct SegmentWriter::File {
  int fd = -1;
  std::optional<Mp4FileOutput> output;
  std::optional<Mp4Muxer> muxer;
  ~File() {
    // Members are destroyed only after this body, so without the reset the muxer would still exist
    // when the descriptor it writes through is closed.
    muxer.reset();
    if (fd >= 0) ::close(fd);
  }
};

void SegmentWriter::check_elements() {
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
  const std::pair<const char*, const char*> needed[] = {
      {"appsink", "gstreamer1.0-plugins-base"},  {"videoconvert", "gstreamer1.0-plugins-base"},
      {"h264parse", "gstreamer1.0-plugins-bad"}, {"qtdemux", "gstreamer1.0-plugins-good"},
      {"filesrc", "gstreamer1.0 (core)"},        {"avdec_h264", "gstreamer1.0-libav"}};
  for (const auto& [element, package] : needed) {
    GstElementFactory* factory = gst_element_factory_find(element);
    if (factory == nullptr)
      throw SegmentError(std::string("recording needs GStreamer's ") + element + " (in " + package +
                         ")");
    gst_object_unref(factory);
  }
  try {
    Mp4Muxer::load();
  } catch (const Mp4Error& e) {
    throw SegmentError(std::string("recording needs FFmpeg's MP4 muxer: ") + e.what());
  }
}

SegmentWriter::SegmentWriter(const std::string& path, GstCaps* caps)
    : file_(std::make_unique<File>()) {
  H264Format format;
  try {
    format = H264Format::of(caps);
  } catch (const Mp4Error& e) {
    throw SegmentError(e.what());
  }
  // Non-blocking: a file takes every write whole all the same; a pipe or a socket never holds
  // the recorder up.
  file_->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
  if (file_->fd < 0) throw SegmentError("open of " + path + ": " + std::strerror(errno));
  file_->output.emplace(file_->fd);
  attempt([&] { file_->muxer.emplace(format, file_->output->output()); });
}

SegmentWriter::~SegmentWriter() = default;

template <typename Step>
bool SegmentWriter::attempt(Step step) {
  // After a failure or the close no step runs, which matters because the muxer is gone by then and
  // error_ must keep the first reason.
  if (state_ != State::kWriting) return false;
  try {
    step();
    return true;
  } catch (const Mp4Error& e) {
    error_ = e.what();
    out_of_space_ = e.error_number == ENOSPC;
    state_ = State::kFailed;
    file_->muxer.reset();
    return false;
  }
}

bool SegmentWriter::add(std::shared_ptr<const H264Sample> sample, std::chrono::nanoseconds at) {
  if (finishing_ || !attempt([&] { file_->output->flush(); })) return false;
  // Frames behind a dropped one cannot be decoded: once the writes are behind, the segment takes
  // nothing until a key frame finds them caught up.
  if (file_->output->unwritten() > 0)
    skipping_ = true;
  else if (sample->key)
    skipping_ = false;
  // A key frame that arrives while bytes wait is dropped too, and so are the frames after it, even
  // if the output catches up before the next key frame.
  if (skipping_) return false;
  return attempt([&] { file_->muxer->add(*sample, at); });
}

void SegmentWriter::finish() {
  if (finishing_) return;
  finishing_ = true;
  attempt([&] { file_->muxer->finish(); });
  // Tries the last write and the close at once, so the state may already be kFinished when this
  // returns.
  poll();
}

SegmentWriter::State SegmentWriter::poll() {
  if (attempt([&] { file_->output->flush(); }) && finishing_ && file_->output->unwritten() == 0) {
    file_->muxer.reset();
    // The descriptor is set to -1 before the result is known, so ~File() cannot close the same
    // number again. close() can report a write error that came late, hence the check for ENOSPC
    // here as well.
    if (::close(std::exchange(file_->fd, -1)) != 0) {
      const int error = errno;
      error_ = std::string("close: ") + std::strerror(error);
      out_of_space_ = error == ENOSPC;
      state_ = State::kFailed;
    } else {
      state_ = State::kFinished;
    }
  }
  return state_;
}

bool SegmentWriter::waiting() const {
  return state_ == State::kWriting && file_->output->unwritten() > 0;
}

}  // namespace hub
