/*
 * Runs a thread that repeats one pass: gather segments and events into one list, let to_delete()
 * choose, delete the choices and hand the figures to found_. The thread waits between passes for
 * the interval or for make_room(), which sets room_wanted_ and moves free_before under mutex_. A
 * pass itself runs without the mutex, on a copy of the limits, so make_room() does not wait for
 * its disk work.
 */
#include "hub/storage/storage_keeper.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "hub/base/log.h"

namespace hub {
namespace {

namespace fs = std::filesystem;

// The folder that holds `file`, "." for a bare name.
std::string folder_of(const std::string& file) {
  const std::string parent = fs::path(file).parent_path().string();
  return parent.empty() ? "." : parent;
}

// The filesystem that holds `path`; 0 when it cannot be found out.
dev_t device_of(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_dev : 0;
}

std::uintmax_t file_bytes(const std::string& file) {
  std::error_code ec;
  // An error, such as a file that is gone, counts as 0 bytes.
  const auto bytes = fs::file_size(file, ec);
  return ec ? 0 : bytes;
}

}  // namespace

StorageKeeper::StorageKeeper(SegmentIndex* recordings, EventStore& events, RetentionLimits limits,
                             std::chrono::seconds every,
                             std::function<void(const StorageFigures&)> found, const Clock& clock,
                             KeepAgeOf keep_age_of)
    : recordings_(recordings),
      events_(events),
      limits_(limits),
      clock_(clock),
      every_(every),
      found_(std::move(found)),
      keep_age_of_(std::move(keep_age_of)) {
  const std::string events_folder = events.path().empty() ? "" : folder_of(events.path());
  watched_folder_ = recordings ? recordings->folder() : events_folder;
  events_free_disk_ = !events_folder.empty() && !watched_folder_.empty() &&
                      device_of(events_folder) == device_of(watched_folder_);
  // Started last, since the first pass reads the members set above.
  thread_.start([this] {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!thread_.stopping()) {
      // Cleared before the pass, not after: a request that arrives during the pass stays set and
      // ends the wait at once.
      room_wanted_ = false;
      const RetentionLimits now_limits = limits_;
      lock.unlock();
      pass(now_limits);
      lock.lock();
      thread_.wait_for(lock, every_, [this] { return room_wanted_; });
    }
  });
}

StorageKeeper::~StorageKeeper() { thread_.stop(); }

void StorageKeeper::make_room(WallClock::time_point before) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    room_wanted_ = true;
    // The bound only moves forward, so a request with an earlier time does not undo a later one.
    limits_.free_before = std::max(limits_.free_before, before);
  }
  thread_.wake();
}

void StorageKeeper::pass(const RetentionLimits& limits) {
  StorageFigures found;
  std::vector<Kept> kept;
  if (recordings_) {
    found.recording = true;
    for (const Segment& segment : recordings_->oldest_first()) {
      // A segment being written counts as far as it is on disk; it is never deleted.
      const std::uintmax_t bytes =
          segment.writing ? file_bytes(recordings_->file(segment.path)) : segment.bytes;
      found.recorded_bytes += bytes;
      // Segments count as freeing disk because the recordings' folder, when there is one, is the
      // watched one.
      kept.push_back({segment.path, 0, segment.start, segment.end, bytes, segment.writing, true,
                      segment.camera});
    }
  }
  try {
    for (const RetainedEvent& event : events_.retained()) {
      found.event_bytes += event.bytes;
      kept.push_back({{},
                      event.id,
                      event.start,
                      event.end,
                      event.bytes,
                      event.running,
                      events_free_disk_,
                      event.camera});
    }
    found.events_on_disk = !events_.path().empty();
  } catch (const std::exception& e) {
    log_error("retention", "the events are skipped: %s", e.what());
  }
  DiskSpace disk;
  if (!watched_folder_.empty()) {
    try {
      disk = disk_space(watched_folder_);
    } catch (const std::exception& e) {
      log_error("retention", "skipped: %s", e.what());
      // Without the disk's figures nothing is deleted, not even for age, and found_ is not called.
      return;
    }
  }
  std::vector<std::int64_t> events;
  std::uintmax_t event_bytes = 0;
  for (const Kept& item : to_delete(std::move(kept), limits, disk, clock_.wall(), keep_age_of_)) {
    // An empty path marks an event; events are gathered here and removed in one call below.
    if (item.segment.empty()) {
      events.push_back(item.event);
      event_bytes += item.bytes;
      continue;
    }
    std::string error;
    // A segment that could not be deleted stays in the reported bytes.
    if (delete_segment(*recordings_, item.segment, error))
      found.recorded_bytes -= item.bytes;
    else
      log_error("retention", "%s", error.c_str());
  }
  try {
    events_.remove(events);
    // Subtracted only after remove() returns, so if it throws the events still count.
    found.event_bytes -= event_bytes;
    events_.compact();
  } catch (const std::exception& e) {
    log_error("retention", "the events could not be deleted: %s", e.what());
  }
  if (recordings_) {
    try {
      // Asked again after the deletions, so the figure includes the room they made.
      found.free_bytes = disk_space(recordings_->folder()).available;
    } catch (const std::exception& e) {
      log_error("retention", "%s", e.what());
    }
  }
  found_(found);
}

}  // namespace hub
