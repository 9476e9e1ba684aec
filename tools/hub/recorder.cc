#include "hub/recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/tool_error.h"
#include "hub/mp4_tail.h"
#include "hub/segment_writer.h"

namespace hub {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

// Samples of one camera that may wait for the recorder's thread.
constexpr std::size_t kInboxFrames = 30;
// After a failure (a disk that refuses writes, a missing folder), a camera's recording is tried
// again this much later.
constexpr std::chrono::minutes kRetryAfter{1};
// How long the hub's end waits for the disk to take the segments' last fragments.
constexpr std::chrono::seconds kEndWait{5};

std::uintmax_t size_of(const std::string& file) {
  std::error_code ec;
  const auto bytes = fs::file_size(file, ec);
  return ec ? 0 : bytes;
}

}  // namespace

struct Recorder::Camera {
  std::unique_ptr<SegmentWriter> writer;
  std::string path;                  // the segment's, relative to the folder
  WallClock::time_point start;       // the segment's first frame, in UTC
  Steady::time_point first;          // the segment's first frame
  Steady::time_point end;            // a frame from then on starts the next segment
  Steady::time_point taken{};        // when the recorder last took one of its samples
  Steady::time_point retry_after{};  // after a failure: no segment before then
};

void check_record_folder(const std::string& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw tool::SystemError("creating the recording folder " + folder, ec.message());
  const std::string probe = folder + "/.frame-hub-write-check";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    throw tool::SystemError("open of a file in the recording folder " + folder,
                            std::strerror(errno));
  const bool written = ::write(fd, "x", 1) == 1;
  const int write_errno = errno;
  ::close(fd);
  ::unlink(probe.c_str());
  if (!written)
    throw tool::SystemError("write to the recording folder " + folder, std::strerror(write_errno));
}

Recorder::Recorder(SegmentIndex& index, CameraEncoders& encoders,
                   std::chrono::seconds segment_length)
    : index_(index),
      encoders_(encoders),
      encoders_dropped_before_(encoders.dropped()),
      segment_length_(segment_length) {
  SegmentWriter::check_elements();
  // A hub that was killed or lost its power left each camera's last segment cut wherever its
  // writes stopped.
  std::map<std::string, std::string> newest;
  for (const Segment& segment : index_.oldest_first()) newest[segment.camera] = segment.path;
  for (const auto& [camera, path] : newest) index_.completed(path, trim_cut(path));
  thread_ = std::thread([this] { run(); });
  encoders_.add_sink(*this);
}

Recorder::~Recorder() {
  encoders_.remove_sink(*this);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

std::uint64_t Recorder::dropped() const {
  return dropped_ + (encoders_.dropped() - encoders_dropped_before_);
}

void Recorder::take(std::shared_ptr<const H264Sample> sample) {
  const auto arrived = WallClock::now() - std::chrono::duration_cast<WallClock::duration>(
                                              Steady::now() - sample->completed);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::deque<Item>& queue = inbox_[sample->camera_id];
    // Frames after a dropped one cannot be decoded: the camera's samples are dropped from the
    // first that finds no room to the next key frame that does.
    bool& skipping = skipping_[sample->camera_id];
    if (queue.size() >= kInboxFrames)
      skipping = true;
    else if (sample->key)
      skipping = false;
    if (skipping) {
      ++dropped_;
      return;
    }
    queue.push_back({std::move(sample), arrived});
  }
  wake_.notify_one();
}

void Recorder::forget(const std::string& camera_id) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    inbox_[camera_id].push_back({nullptr, {}});
    skipping_.erase(camera_id);
  }
  wake_.notify_one();
}

void Recorder::run() {
  for (;;) {
    std::map<std::string, std::deque<Item>> items;
    bool stopping = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Woken by frames; else often enough to end segments whose time is up and to collect
      // those that completed.
      wake_.wait_for(lock, std::chrono::milliseconds(200),
                     [this] { return stop_ || !inbox_.empty(); });
      items.swap(inbox_);
      stopping = stop_;
    }
    for (auto& [id, queue] : items)
      for (Item& item : queue) take_item(id, std::move(item));
    check_segments();
    if (stopping) break;
  }
  for (auto& [id, camera] : cameras_) end_segment(*camera);
  const auto give_up = Steady::now() + kEndWait;
  while (!ending_.empty() && Steady::now() < give_up) {
    check_segments();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (const Ending& ending : ending_)
    std::fprintf(stderr,
                 "frame-hub: the recording %s is cut short: the disk did not take its end\n",
                 index_.file(ending.path).c_str());
}

void Recorder::take_item(const std::string& id, Item item) {
  auto& slot = cameras_[id];
  if (!slot) slot = std::make_unique<Camera>();
  Camera& camera = *slot;
  if (!item.sample) {
    end_segment(camera);
    cameras_.erase(id);
    return;
  }
  const H264Sample& sample = *item.sample;
  camera.taken = Steady::now();
  // A segment whose time is up goes on to the next key frame, which starts the next one.
  if (camera.writer && sample.completed >= camera.end && sample.key) end_segment(camera);
  if (!camera.writer) {
    if (Steady::now() < camera.retry_after || !sample.key) {
      ++dropped_;
      return;
    }
    start_segment(id, camera, item);
    if (!camera.writer) {
      ++dropped_;
      return;
    }
  }
  const auto at =
      std::chrono::duration_cast<std::chrono::nanoseconds>(sample.completed - camera.first);
  if (!camera.writer->add(item.sample, at)) {
    ++dropped_;
    return;
  }
  ++recorded_;
  index_.extended(camera.path, item.arrived);
}

void Recorder::start_segment(const std::string& id, Camera& camera, const Item& item) {
  const H264Sample& sample = *item.sample;
  const std::string path = segment_path(id, item.arrived);
  // A segment that started again within the second (after a failure) would take an earlier
  // one's name: a key frame of the next second starts it.
  if (index_.find(path)) return;
  const std::string file = index_.file(path);
  std::error_code ec;
  fs::create_directories(fs::path(file).parent_path(), ec);
  if (ec)
    return fail(id, camera,
                "creating " + fs::path(file).parent_path().string() + ": " + ec.message());
  try {
    camera.writer = std::make_unique<SegmentWriter>(file, sample.caps.get());
  } catch (const SegmentError& e) {
    return fail(id, camera, e.what());
  }
  camera.path = path;
  camera.start = item.arrived;
  camera.first = sample.completed;
  // The next multiple of the segment's length in UTC, on the frames' own clock.
  const auto since_epoch = item.arrived.time_since_epoch();
  const auto boundary =
      (std::chrono::floor<std::chrono::seconds>(since_epoch) / segment_length_ + 1) *
      segment_length_;
  camera.end =
      sample.completed + std::chrono::duration_cast<Steady::duration>(boundary - since_epoch);
  encoders_.key_frame_at(id, camera.end);
  index_.opened(path, id, item.arrived);
}

void Recorder::end_segment(Camera& camera) {
  if (!camera.writer) return;
  camera.writer->finish();
  ending_.push_back({std::move(camera.writer), camera.path});
}

void Recorder::fail(const std::string& id, Camera& camera, const std::string& why) {
  std::fprintf(stderr,
               "frame-hub: recording camera %s stopped (%s); live serving goes on, and recording "
               "is tried again in a minute\n",
               id.c_str(), why.c_str());
  camera.retry_after = Steady::now() + kRetryAfter;
}

bool Recorder::delete_oldest(WallClock::time_point before) {
  for (const Segment& segment : index_.oldest_first()) {
    if (segment.start >= before) return false;
    if (segment.writing) continue;
    std::string error;
    if (delete_segment(index_, segment.path, error)) return true;
    std::fprintf(stderr, "frame-hub: retention: %s\n", error.c_str());
  }
  return false;
}

void Recorder::check_segments() {
  const auto now = Steady::now();
  for (auto& [id, slot] : cameras_) {
    Camera& camera = *slot;
    if (!camera.writer) continue;
    if (camera.writer->poll() == SegmentWriter::State::kFailed) {
      const std::string why = camera.writer->error();
      const bool full = camera.writer->out_of_space();
      camera.writer.reset();
      index_.completed(camera.path, trim_cut(camera.path));
      // The next frame, made a key frame, starts a segment again in the room made.
      if (full && delete_oldest(camera.start)) {
        encoders_.key_frame_at(id, Steady::time_point{});
        continue;
      }
      fail(id, camera,
           full ? "the disk is full, and no recording older than this one is left to delete" : why);
    } else if (now >= camera.end + CameraEncoder::kKeyFrameEvery &&
               now >= camera.taken + CameraEncoder::kKeyFrameEvery) {
      // The camera fell silent past the segment's end (else its next key frame ends it).
      end_segment(camera);
    }
  }
  for (auto it = ending_.begin(); it != ending_.end();) {
    const auto state = it->writer->poll();
    if (state == SegmentWriter::State::kWriting) {
      ++it;
      continue;
    }
    const bool failed = state == SegmentWriter::State::kFailed;
    if (failed)
      std::fprintf(stderr, "frame-hub: the recording %s could not be completed (%s)\n",
                   index_.file(it->path).c_str(), it->writer->error().c_str());
    it->writer.reset();
    index_.completed(it->path, failed ? trim_cut(it->path) : size_of(index_.file(it->path)));
    it = ending_.erase(it);
  }
}

std::uintmax_t Recorder::trim_cut(const std::string& path) {
  const std::string file = index_.file(path);
  std::string error;
  if (const auto bytes = trim_to_playable(file, error)) return *bytes;
  std::fprintf(stderr, "frame-hub: the recording %s may not play to its end: %s\n", file.c_str(),
               error.c_str());
  return size_of(file);
}

}  // namespace hub
