// What keeps the hub's recordings and motion events within --keep-days and --keep-size: a
// thread of its own that weighs both together (retention.h) at start and then every `every`,
// deletes what must go, and hands what it found to `found` (for /metrics). A write that failed
// for lack of space asks it for a pass at once (make_room()). Deleting never waits on
// the recorder or the web server, and neither waits on it: they share only the segment index and
// the events' database, each safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "hub/base/clock.h"
#include "hub/base/stoppable_thread.h"
#include "hub/events/event_store.h"
#include "hub/record/segment_index.h"
#include "hub/status/metrics.h"
#include "hub/storage/retention.h"

namespace hub {

class StorageKeeper {
 public:
  // `recordings` (null: the hub does not record) and `events` must outlive the keeper. Free
  // space is the recording folder's filesystem's, else the events database's.
  // `found` is called on the keeper's thread after each pass. `clock` (which must outlive the
  // keeper) says the ages that --keep-days weighs; `keep_age_of`, asked at each pass, gives a
  // camera's own (none: limits.keep_age for every camera).
  StorageKeeper(SegmentIndex* recordings, EventStore& events, RetentionLimits limits,
                std::chrono::seconds every, std::function<void(const StorageFigures&)> found,
                const Clock& clock = real_clock(), KeepAgeOf keep_age_of = {});
  ~StorageKeeper();
  StorageKeeper(const StorageKeeper&) = delete;
  StorageKeeper& operator=(const StorageKeeper&) = delete;

  // A write failed for the disk's lack of space: a pass runs at once (never waited for here), and
  // from then on every pass also keeps the free share of the filesystem by deleting, oldest
  // first, what started before `before` (RetentionLimits::free_before), so that room is made
  // before the disk is full again. Safe from any thread.
  void make_room(WallClock::time_point before);

 private:
  void pass(const RetentionLimits& limits);

  SegmentIndex* const recordings_;
  EventStore& events_;
  RetentionLimits limits_;  // free_before guarded by mutex_
  const Clock& clock_;
  const std::chrono::seconds every_;
  const std::function<void(const StorageFigures&)> found_;
  const KeepAgeOf keep_age_of_;
  // The folder whose filesystem's free space is kept; empty: none (events in memory only).
  std::string watched_folder_;
  // Whether the events' database is on that filesystem.
  bool events_free_disk_ = false;

  std::mutex mutex_;  // guards room_wanted_, limits_.free_before and the thread's stop
  bool room_wanted_ = false;
  StoppableThread thread_{mutex_};
};

}  // namespace hub
