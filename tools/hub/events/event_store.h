// The hub's motion events in SQLite: one row per event (camera, start, end, the largest share
// of the picture changed, a JPEG of the frame with the most change). A running event's row is
// written at its start and its time of the latest frame kept up to date about once a second, so
// that a hub killed during an event leaves a database whose event is closed at the next start
// with the time of the last frame it saw. Safe from any thread: one connection behind a mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hub/motion/motion_event.h"

struct sqlite3;

namespace hub {

struct StoredEvent {
  std::int64_t id = 0;
  std::string camera;
  std::chrono::system_clock::time_point start{};
  std::optional<std::chrono::system_clock::time_point> end;  // none while it runs
  double peak = 0;                                           // 0..1
  bool thumbnail = false;                                    // whether one is kept
  bool clip = false;
  std::vector<std::string> zones;  // the camera's zones its motion touched
};

// What retention needs to know of an event.
struct RetainedEvent {
  std::int64_t id = 0;
  std::chrono::system_clock::time_point start{}, end{};  // end: its latest frame while it runs
  std::uintmax_t bytes = 0;  // its thumbnail's and its clip's; 0 for events kept in memory
  bool running = false;
  std::string camera;
};

struct EventQuery {
  std::string camera;  // empty: every camera
  // Events that started within [from, to].
  std::optional<std::chrono::system_clock::time_point> from, to;
  int limit = 100;
};

class EventStore : public MotionEvents {
 public:
  // Without a file the events are kept in memory, the newest kMemoryEvents.
  static constexpr int kMemoryEvents = 1000;

  // Opens (or makes) the database at `path`, or one in memory when `path` is empty, and closes
  // every event a hub that ended without closing it left running. Throws std::runtime_error
  // naming the file and SQLite's message.
  explicit EventStore(const std::string& path);
  ~EventStore() override;
  EventStore(const EventStore&) = delete;
  EventStore& operator=(const EventStore&) = delete;

  // Events that the opening closed, having found them running.
  int closed_at_open() const { return closed_at_open_; }
  // The database's file; empty when the events are kept in memory.
  const std::string& path() const { return path_; }

  // Each throws EventNotKept naming the event, what of it is not kept and why (a full disk as
  // such); a running event's time that cannot be brought up to date is said once.
  void started(const MotionEvent& event) override;
  void going_on(const MotionEvent& event) override;
  void ended(const MotionEvent& event) override;
  // Called when a write fails for lack of space (on the writer's thread; it must not wait for the
  // deleting). Set before the first event.
  void on_full(std::function<void()> make_room);

  // Newest first.
  std::vector<StoredEvent> list(const EventQuery& query);
  std::optional<StoredEvent> find(std::int64_t id);
  // The camera's event that started at `start`.
  std::optional<StoredEvent> find_started(const std::string& camera,
                                          std::chrono::system_clock::time_point start);
  // Every event, oldest first, as retention weighs them. A database file is read through
  // retention's own connection (the write-ahead log lets it read beside the writes), so that the
  // motion outlets' writes do not wait for it.
  std::vector<RetainedEvent> retained();
  // Deletes these events (running ones stay), through retention's connection; in a database the
  // hub made, their pages leave the file's end (an incremental vacuum).
  void remove(const std::vector<std::int64_t>& ids);
  // Copies the write-ahead log into the file, which cuts off the end that deletions left: a
  // checkpoint that waits for no writer. Readers of older rows can keep it from getting through
  // the whole log, and so from cutting the file: it does so at a later call.
  void compact();
  // The event's JPEG; none when there is no such event or it has none yet.
  std::optional<std::string> thumbnail(std::int64_t id);
  // Keeps the MP4 of the camera's event that started at `start`; throws EventNotKept.
  void attach_clip(const std::string& camera, std::chrono::system_clock::time_point start,
                   const std::string& mp4);
  std::optional<std::string> clip(std::int64_t id);

 private:
  // Retention's connection and the lock that guards it: for a database file its own, else the
  // one connection.
  std::pair<std::unique_lock<std::mutex>, sqlite3*> keeping();
  // Runs `write`; its failure is thrown as EventNotKept, `what` and its cause.
  void keep(const std::string& what, const std::function<void()>& write);
  // The blob that `sql` selects for event `id`.
  std::optional<std::string> blob(const char* sql, std::int64_t id);

  std::mutex mutex_;
  sqlite3* db_ = nullptr;
  // Retention's own connection to a database file; null for one in memory.
  std::mutex keeper_mutex_;
  sqlite3* keeper_ = nullptr;
  const std::string path_;
  const bool in_memory_;
  int closed_at_open_ = 0;
  // The running event of each camera: its row and when its row was last brought up to date.
  struct Running {
    std::int64_t id = 0;
    std::chrono::steady_clock::time_point written{};
    bool failed = false;  // a write of its time failed: said once
  };
  std::map<std::string, Running> running_;
  std::function<void()> on_full_;
};

// One event as JSON: {"id":N,"camera":"ID","start":"ISO","end":"ISO"|null,"peak":0.05,
// "thumbnail":"/events/N/thumbnail.jpg"|null,"clip":"/events/N/clip.mp4"|null}.
std::string event_json(const StoredEvent& event);
// The body of /events.json: {"events":[event_json,...]}.
std::string events_json(const std::vector<StoredEvent>& events);

// The query of an /events.json request target ("?camera=x&from=T&to=T&limit=N", %XX decoded,
// T as read_time() takes it): none when a parameter is malformed or a time out of the hub's
// range, with `error` saying which.
std::optional<EventQuery> parse_event_query(std::string_view target, std::string& error);

}  // namespace hub
