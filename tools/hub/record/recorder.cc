#include "hub/record/recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

#include "common/tool_error.h"
#include "hub/base/disk_space.h"
#include "hub/base/log.h"
#include "hub/base/wall_time.h"
#include "hub/record/mp4_tail.h"
#include "hub/record/segment_writer.h"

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
// After a full disk, a segment starts again only where at least this much is free (less does not
// take a second of frames: it would fail at once, leaving nothing).
constexpr std::uintmax_t kRoomToStart = 64 * 1024;
// A full disk's segment that failed again before it held anything waits before the next try, twice
// as long each time up to this.
constexpr std::chrono::seconds kLongestRoomWait{60};
// A disk that stays full this long (retention found nothing to delete) is said at once, not only
// when recording goes on.
constexpr std::chrono::seconds kSayFullAfter{5};
// While a segment's bytes wait for a descriptor that would block (a pipe nobody reads), the
// recorder tries to write them this often; a file never makes it wait.
constexpr std::chrono::milliseconds kWriteAgainEvery{200};

std::uintmax_t size_of(const std::string& file) {
  std::error_code ec;
  const auto bytes = fs::file_size(file, ec);
  return ec ? 0 : bytes;
}

// Whether a segment may start again on the full disk that holds `folder`.
bool has_room(const std::string& folder) {
  try {
    return disk_space(folder).available >= kRoomToStart;
  } catch (const std::exception&) {
    return true;  // the segment's own writes say what is wrong
  }
}

}  // namespace

struct Recorder::Camera {
  std::unique_ptr<SegmentWriter> writer;
  std::string path;                  // the segment's, relative to the folder
  WallClock::time_point start;       // the segment's first frame, in UTC
  Steady::time_point first;          // the segment's first frame
  Steady::time_point end;            // a frame from then on starts the next segment
  std::uint64_t frames = 0;          // added to the segment
  std::uint64_t refused = 0;         // the segment did not take them (dropped)
  Steady::time_point taken{};        // when the recorder last took one of its samples
  Steady::time_point retry_after{};  // after a failure: no segment before then
  // What a full disk cost: the camera's frames from `from` on are not recorded until a segment
  // holds a whole fragment again.
  struct Lost {
    WallClock::time_point from;
    std::uint64_t frames = 0;
    Steady::time_point since;
    bool said = false;  // that the disk stays full
  };
  std::optional<Lost> lost;
  std::chrono::seconds room_wait{0};  // before the next try, after one that failed at once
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
                   std::chrono::seconds segment_length,
                   std::function<void(WallClock::time_point)> make_room, const Clock& clock)
    : index_(index),
      encoders_(encoders),
      encoders_dropped_before_(encoders.dropped()),
      segment_length_(segment_length),
      make_room_(std::move(make_room)),
      clock_(clock) {
  SegmentWriter::check_elements();
  // A hub that was killed or lost its power left each camera's last segment cut wherever its
  // writes stopped.
  std::map<std::string, Segment> newest;
  for (const Segment& segment : index_.oldest_first()) newest[segment.camera] = segment;
  for (const auto& [camera, segment] : newest) settle(segment.path, segment.start, 0);
  thread_.start([this] { run(); });
  encoders_.add_sink(*this);
}

Recorder::~Recorder() { stop(); }

void Recorder::stop() {
  if (!thread_.running()) return;
  encoders_.remove_sink(*this);
  thread_.stop();
}

std::uint64_t Recorder::dropped() const {
  return dropped_ + (encoders_.dropped() - encoders_dropped_before_);
}

void Recorder::take(std::shared_ptr<const H264Sample> sample) {
  if (records_ && !records_(sample->camera_id)) {
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Its segment ends as when it leaves, once.
      if (!paused_.insert(sample->camera_id).second) return;
      wake = queue_locked(sample->camera_id, {nullptr, {}});
      skipping_.erase(sample->camera_id);
    }
    if (wake) thread_.wake();
    return;
  }
  const auto arrived = wall_time_of(sample->completed, clock_);
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    paused_.erase(sample->camera_id);
    const auto queued = inbox_.find(sample->camera_id);
    const std::size_t waiting = queued == inbox_.end() ? 0 : queued->second.size();
    // Frames after a dropped one cannot be decoded: the camera's samples are dropped from the
    // first that finds no room to the next key frame that does.
    bool& skipping = skipping_[sample->camera_id];
    if (waiting >= kInboxFrames)
      skipping = true;
    else if (sample->key)
      skipping = false;
    if (skipping) {
      ++dropped_;
      return;
    }
    const std::string id = sample->camera_id;
    wake = queue_locked(id, {std::move(sample), arrived});
  }
  if (wake) thread_.wake();
}

void Recorder::forget(const std::string& camera_id) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wake = queue_locked(camera_id, {nullptr, {}});
    skipping_.erase(camera_id);
  }
  if (wake) thread_.wake();
}

bool Recorder::queue_locked(const std::string& id, Item item) {
  // The thread takes everything queued each time it wakes: only the first item since then
  // needs to wake it (after the lock is let go, so that it does not wake only to wait for it).
  const bool wake = inbox_.empty();
  inbox_[id].push_back(std::move(item));
  return wake;
}

void Recorder::run() {
  std::optional<Steady::time_point> next;
  for (;;) {
    std::map<std::string, std::deque<Item>> items;
    bool stopping = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Woken by the first sample queued since it last took them; else at the next moment a
      // rule of time names, and with none until then.
      thread_.wait_until(lock, clock_, next, [this] { return !inbox_.empty(); });
      items.swap(inbox_);
      stopping = thread_.stopping();
    }
    for (auto& [id, queue] : items)
      for (Item& item : queue) take_item(id, std::move(item));
    check_segments();
    next = next_check();
    if (stopping) break;
  }
  for (auto& [id, camera] : cameras_) {
    end_segment(id, *camera);
    if (camera->lost) say_lost(id, *camera, clock_.wall());
  }
  const auto give_up = clock_.steady() + kEndWait;
  while (!ending_.empty() && clock_.steady() < give_up) {
    check_segments();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (const Ending& ending : ending_)
    log_error("record", "the recording %s is cut short: the disk did not take its end",
              index_.file(ending.path).c_str());
}

void Recorder::take_item(const std::string& id, Item item) {
  auto& slot = cameras_[id];
  if (!slot) slot = std::make_unique<Camera>();
  Camera& camera = *slot;
  if (!item.sample) {
    end_segment(id, camera);
    if (camera.lost) say_lost(id, camera, clock_.wall());
    cameras_.erase(id);
    return;
  }
  const H264Sample& sample = *item.sample;
  camera.taken = clock_.steady();
  // A segment whose time is up goes on to the next key frame, which starts the next one.
  if (camera.writer && sample.completed >= camera.end && sample.key) end_segment(id, camera);
  if (!camera.writer) {
    const bool room = !camera.lost || has_room(index_.folder());
    if (clock_.steady() < camera.retry_after || !sample.key || !room) {
      ++dropped_;
      if (camera.lost) ++camera.lost->frames;
      return;
    }
    start_segment(id, camera, item);
    if (!camera.writer) {
      ++dropped_;
      if (camera.lost) ++camera.lost->frames;
      return;
    }
  }
  const auto at =
      std::chrono::duration_cast<std::chrono::nanoseconds>(sample.completed - camera.first);
  if (!camera.writer->add(item.sample, at)) {
    ++dropped_;
    ++camera.refused;
    return;
  }
  ++recorded_;
  ++camera.frames;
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
  camera.frames = 0;
  camera.refused = 0;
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

void Recorder::end_segment(const std::string& id, Camera& camera) {
  if (!camera.writer) return;
  camera.writer->finish();
  ending_.push_back({std::move(camera.writer), camera.path, id, camera.start, camera.frames});
}

void Recorder::fail(const std::string& id, Camera& camera, const std::string& why) {
  log_error("record",
            "camera %s: recording stopped (%s); live serving goes on, and recording is tried "
            "again in a minute",
            id.c_str(), why.c_str());
  camera.retry_after = clock_.steady() + kRetryAfter;
}

void Recorder::check_segments() {
  const auto now = clock_.steady();
  for (auto& [id, slot] : cameras_) {
    Camera& camera = *slot;
    if (camera.writer && camera.writer->poll() == SegmentWriter::State::kFailed) {
      const std::string why = camera.writer->error();
      const bool full = camera.writer->out_of_space();
      camera.writer.reset();
      const std::uint64_t recorded_before = recorded_;
      const auto until = settle(camera.path, camera.start, camera.frames);
      if (!full) {
        fail(id, camera, why);
        continue;
      }
      // A try that failed before it held a fragment waits longer each time: retention found
      // too little to delete.
      const bool held_nothing = until == camera.start;
      camera.room_wait =
          held_nothing && camera.lost
              ? std::min(std::max(camera.room_wait * 2, std::chrono::seconds(1)), kLongestRoomWait)
              : std::chrono::seconds(0);
      camera.retry_after = now + camera.room_wait;
      // Lost: the frames past its last whole fragment, and those it refused once it failed (a
      // segment whose first write found the disk full refused its first frame).
      lost_from(id, camera, camera.start, until, recorded_before - recorded_ + camera.refused);
      // The next frame, made a key frame, starts a segment again in the room made.
      encoders_.key_frame_at(id, Steady::time_point{});
    } else if (camera.writer && now >= camera.end + CameraEncoder::kKeyFrameEvery &&
               now >= camera.taken + CameraEncoder::kKeyFrameEvery) {
      // The camera fell silent past the segment's end (else its next key frame ends it).
      end_segment(id, camera);
    }
    if (!camera.lost) continue;
    if (camera.writer && holds_a_fragment(camera)) {
      say_lost(id, camera, camera.start);
    } else if (!camera.writer && !camera.lost->said && now - camera.lost->since >= kSayFullAfter) {
      log_error("record",
                "camera %s: not recorded since %s: the disk is full (ENOSPC) and retention finds "
                "nothing of the hub's to delete; recording goes on once there is room",
                id.c_str(), iso_time(camera.lost->from, true).c_str());
      camera.lost->said = true;
    }
  }
  for (auto it = ending_.begin(); it != ending_.end();) {
    const auto state = it->writer->poll();
    if (state == SegmentWriter::State::kWriting) {
      ++it;
      continue;
    }
    const bool failed = state == SegmentWriter::State::kFailed;
    const bool full = failed && it->writer->out_of_space();
    if (failed && !full)
      log_error("record", "the recording %s could not be completed (%s)",
                index_.file(it->path).c_str(), it->writer->error().c_str());
    it->writer.reset();
    const std::uint64_t recorded_before = recorded_;
    auto until = it->start + std::chrono::hours(1);  // whole: past its start
    if (failed)
      until = settle(it->path, it->start, it->frames);
    else
      index_.completed(it->path, size_of(index_.file(it->path)));
    const auto found = cameras_.find(it->camera);
    if (found != cameras_.end()) {
      Camera& camera = *found->second;
      // A segment that holds frames and started after the camera's frames were lost ends what
      // was lost.
      if (camera.lost && until > it->start && camera.lost->from <= it->start)
        say_lost(it->camera, camera, it->start);
      if (full && recorded_before > recorded_)
        lost_from(it->camera, camera, it->start, until, recorded_before - recorded_);
    }
    it = ending_.erase(it);
  }
}

std::optional<Recorder::Steady::time_point> Recorder::next_check() const {
  std::optional<Steady::time_point> next;
  const auto sooner = [&next](Steady::time_point at) {
    if (!next || at < *next) next = at;
  };
  const auto now = clock_.steady();
  if (!ending_.empty()) sooner(now + kWriteAgainEvery);  // an ended segment's bytes wait
  for (const auto& [id, slot] : cameras_) {
    const Camera& camera = *slot;
    if (camera.writer) {
      // Where the camera falls silent, its segment ends then (check_segments()).
      sooner(std::max(camera.end, camera.taken) + CameraEncoder::kKeyFrameEvery);
      if (camera.writer->waiting()) sooner(now + kWriteAgainEvery);
    } else if (camera.lost && !camera.lost->said) {
      sooner(camera.lost->since + kSayFullAfter);
    }
  }
  return next;
}

void Recorder::lost_from(const std::string& id, Camera& camera, WallClock::time_point start,
                         WallClock::time_point from, std::uint64_t frames) {
  if (make_room_) make_room_(start);
  // A segment that started before the failed one ended holds the frames from its start on: what
  // was lost before it is said now.
  if (camera.writer && camera.start > from && holds_a_fragment(camera)) {
    camera.lost = Camera::Lost{from, frames, clock_.steady()};
    say_lost(id, camera, camera.start);
    return;
  }
  if (!camera.lost) camera.lost = Camera::Lost{from, 0, clock_.steady()};
  camera.lost->from = std::min(camera.lost->from, from);
  camera.lost->frames += frames;
}

void Recorder::say_lost(const std::string& id, Camera& camera, WallClock::time_point to) {
  const Camera::Lost& lost = *camera.lost;
  const double seconds = std::chrono::duration<double>(to - lost.from).count();
  log_error("record",
            "camera %s: not recorded from %s to %s (%.1f s, %llu frames): the disk was full "
            "(ENOSPC)",
            id.c_str(), iso_time(lost.from, true).c_str(), iso_time(to, true).c_str(),
            std::max(seconds, 0.0), static_cast<unsigned long long>(lost.frames));
  camera.lost.reset();
  camera.room_wait = std::chrono::seconds(0);
}

bool Recorder::holds_a_fragment(const Camera& camera) const {
  const std::string file = index_.file(camera.path);
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat status {};
  std::optional<PlayablePart> part;
  if (::fstat(fd, &status) == 0)
    part = playable_part(static_cast<std::uint64_t>(status.st_size),
                         [fd](std::uint64_t offset, std::uint8_t* out, std::size_t length) {
                           const ssize_t got = ::pread(fd, out, length, static_cast<off_t>(offset));
                           return got < 0 ? std::size_t{0} : static_cast<std::size_t>(got);
                         });
  ::close(fd);
  return part && part->fragments > 0;
}

WallClock::time_point Recorder::settle(const std::string& path, WallClock::time_point start,
                                       std::uint64_t frames) {
  const std::string file = index_.file(path);
  std::string error;
  const auto part = trim_to_playable(file, error);
  if (!part) {
    log_warning("record", "the recording %s may not play to its end: %s", file.c_str(),
                error.c_str());
    index_.completed(path, size_of(file));
    return start;
  }
  // What the moofs do not list was not written (a segment found at start counts none).
  const std::uint64_t lost = frames > part->frames ? frames - part->frames : 0;
  recorded_ -= lost;
  dropped_ += lost;
  if (part->fragments == 0 && (part->mp4 || part->length == 0)) {
    // Nothing to play: not left as a file of the hub's.
    if (!delete_segment(index_, path, error)) log_error("record", "%s", error.c_str());
    return start;
  }
  index_.completed(path, part->length);
  return start + std::chrono::duration_cast<WallClock::duration>(part->end);
}

}  // namespace hub
