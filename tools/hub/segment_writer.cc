#include "hub/segment_writer.h"

#include <fcntl.h>
#include <gst/gst.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "hub/fragmented_mp4.h"

namespace hub {
namespace {

// Frames handed to the writes that may wait for the disk before more are dropped: a second at
// 30 fps. The fragment being gathered (from the last key frame on) is not counted: it waits for
// its next key frame, not for the disk.
constexpr std::size_t kQueuedFrames = 30;
// How long a segment's last frame shows: a frame at 30 fps, the cameras' usual rate.
constexpr std::uint64_t kLastFrameTicks = FragmentedMp4::kTimescale / 30;

std::uint64_t ticks(std::chrono::nanoseconds at) {
  const auto ns = static_cast<std::uint64_t>(at.count());
  return (ns * (FragmentedMp4::kTimescale / 10000) + 50000) / 100000;
}

}  // namespace

void SegmentWriter::check_elements() {
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
  const std::pair<const char*, const char*> needed[] = {
      {"appsrc", "gstreamer1.0-plugins-base"},   {"x264enc", "gstreamer1.0-plugins-ugly"},
      {"h264parse", "gstreamer1.0-plugins-bad"}, {"mp4mux", "gstreamer1.0-plugins-good"},
      {"qtdemux", "gstreamer1.0-plugins-good"},  {"filesink", "gstreamer1.0 (core)"},
      {"avdec_h264", "gstreamer1.0-libav"}};
  for (const auto& [element, package] : needed) {
    GstElementFactory* factory = gst_element_factory_find(element);
    if (factory == nullptr)
      throw SegmentError(std::string("recording needs GStreamer's ") + element + " (in " + package +
                         ")");
    gst_object_unref(factory);
  }
}

SegmentWriter::SegmentWriter(const std::string& path, GstCaps* caps) : path_(path) {
  const GstStructure* stream = caps != nullptr ? gst_caps_get_structure(caps, 0) : nullptr;
  int width = 0, height = 0;
  const GValue* codec_data =
      stream != nullptr ? gst_structure_get_value(stream, "codec_data") : nullptr;
  if (stream == nullptr || !gst_structure_get_int(stream, "width", &width) ||
      !gst_structure_get_int(stream, "height", &height) || codec_data == nullptr ||
      !GST_VALUE_HOLDS_BUFFER(codec_data))
    throw SegmentError("the stream's caps say no size or no codec_data");
  GstBuffer* configuration = gst_value_get_buffer(codec_data);
  GstMapInfo map;
  if (!gst_buffer_map(configuration, &map, GST_MAP_READ))
    throw SegmentError("the stream's codec_data cannot be read");
  std::string init = FragmentedMp4::init_segment(
      width, height, std::string_view(reinterpret_cast<const char*>(map.data), map.size));
  gst_buffer_unmap(configuration, &map);
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) throw SegmentError("open of " + path + " failed: " + std::strerror(errno));
  pending_.push_back({std::move(init), 0});
  writer_ = std::thread([this] { write_loop(); });
}

SegmentWriter::~SegmentWriter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  writer_.join();
  if (fd_ >= 0) ::close(fd_);
}

bool SegmentWriter::add(std::shared_ptr<const H264Sample> sample, std::chrono::nanoseconds at) {
  if (poll() != State::kWriting || finished_) return false;
  const std::uint64_t t = ticks(at);
  // Behind by what was handed over before: a key frame hands over the fragment it ends, which
  // the writes have not had a moment to take.
  bool behind = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    behind = pending_frames_ >= kQueuedFrames;
  }
  if (sample->key && !held_.empty()) hand_over(t);
  // Frames behind a dropped one cannot be decoded: once the writes are behind, the segment takes
  // nothing until a key frame finds them caught up.
  if (behind)
    skipping_ = true;
  else if (sample->key)
    skipping_ = false;
  if (skipping_) return false;
  held_.push_back({std::move(sample), t});
  return true;
}

void SegmentWriter::hand_over(std::uint64_t next) {
  std::vector<FragmentedMp4::Sample> samples;
  samples.reserve(held_.size());
  for (std::size_t i = 0; i < held_.size(); ++i) {
    const std::uint64_t end = i + 1 < held_.size() ? held_[i + 1].at : next;
    samples.push_back({static_cast<std::uint32_t>(end > held_[i].at ? end - held_[i].at : 1),
                       held_[i].sample->key, held_[i].sample->bytes});
  }
  std::string boxes = FragmentedMp4::fragment(++fragments_, held_.front().at, samples);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back({std::move(boxes), held_.size()});
    pending_frames_ += held_.size();
  }
  wake_.notify_one();
  held_.clear();
}

void SegmentWriter::finish() {
  if (finished_) return;
  finished_ = true;
  if (!held_.empty()) hand_over(held_.back().at + kLastFrameTicks);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finishing_ = true;
  }
  wake_.notify_one();
}

SegmentWriter::State SegmentWriter::poll() {
  if (state_ != State::kWriting) return state_;
  std::lock_guard<std::mutex> lock(mutex_);
  if (written_ != State::kWriting) {
    state_ = written_;
    error_ = write_error_;
    out_of_space_ = write_out_of_space_;
  }
  return state_;
}

void SegmentWriter::write_loop() {
  const auto failed = [this](const char* call, int error) {
    std::lock_guard<std::mutex> lock(mutex_);
    written_ = State::kFailed;
    write_error_ = std::string(call) + " of " + path_ + " failed: " + std::strerror(error);
    write_out_of_space_ = error == ENOSPC;
  };
  for (;;) {
    Pending next;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stop_ || finishing_ || !pending_.empty(); });
      if (stop_) return;
      if (pending_.empty()) break;  // finishing, and everything written
      next = std::move(pending_.front());
      pending_.pop_front();
    }
    for (std::size_t done = 0; done < next.boxes.size();) {
      const ssize_t wrote = ::write(fd_, next.boxes.data() + done, next.boxes.size() - done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0) return failed("write", errno);
      done += static_cast<std::size_t>(wrote);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    pending_frames_ -= next.frames;
  }
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return failed("close", errno);
  std::lock_guard<std::mutex> lock(mutex_);
  written_ = State::kFinished;
}

}  // namespace hub
