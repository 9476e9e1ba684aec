/*
 * Keeps motion events in one SQLite table and turns them into JSON for the web. An event's row is
 * inserted without an end by started(), brought up to date by going_on() and closed with its
 * thumbnail by ended(); running_ links a camera to its open row in between. The clip comes
 * separately, through attach_clip(), and is matched by camera and start time. Writes of events
 * pass through keep(), which turns failures into EventNotKept. For a database on disk, retention
 * works on a second connection with a mutex of its own, while everything else shares db_ under
 * mutex_.
 */
#include "hub/events/event_store.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "common/json_text.h"
#include "hub/answer/query_value.h"
#include "hub/base/camera_name.h"
#include "hub/base/iso_time.h"
#include "hub/base/picture_codec.h"

namespace hub {
namespace {

using SystemTime = std::chrono::system_clock::time_point;
using tool::quoted;

// A running event's row is brought up to date at most this often.
constexpr std::chrono::seconds kWriteEvery{1};

// Drops what is finer than a millisecond: 1.2349 s after the epoch becomes 1234. find_started()
// and attach_clip() compare start_ms for equality, so each time stored or looked up has to go
// through this same conversion.
std::int64_t unix_ms(SystemTime time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

SystemTime from_unix_ms(std::int64_t ms) {
  return SystemTime(
      std::chrono::duration_cast<SystemTime::duration>(std::chrono::milliseconds(ms)));
}

// A write that failed for lack of space; what() says so, naming the call.
struct DatabaseFull : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The event in a line's words: "camera C: the motion event from T" (and "to T").
std::string about(const MotionEvent& event, bool with_end) {
  return "camera " + event.camera + ": the motion event from " + iso_time(event.start, true) +
         (with_end ? " to " + iso_time(event.end, true) : std::string());
}

// SQLite's failure `result` of `call`: for lack of space, said as the disk's (SQLITE_FULL).
[[noreturn]] void throw_failure(sqlite3* db, const char* call, int result) {
  const std::string message = std::string(call) + ": " + sqlite3_errmsg(db);
  // An extended result code keeps its primary code in the low eight bits, so 269 (256 + 13) would
  // still count as SQLITE_FULL, which is 13. Only this type makes keep() call on_full_.
  if ((result & 0xff) == SQLITE_FULL)
    throw DatabaseFull("the disk is full (" + std::string(call) + ": SQLITE_FULL, " +
                       sqlite3_errmsg(db) + ")");
  throw std::runtime_error(message);
}

// One prepared statement, finalised when it goes.
class Statement {
 public:
  // When preparing fails, the constructor throws and the destructor does not run; SQLite leaves no
  // statement behind then, so nothing leaks. The failure is a plain runtime_error, which the
  // constructor of EventStore relies on to find out whether a column exists.
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("sqlite3_prepare_v2: ") + sqlite3_errmsg(db));
  }
  // Has to happen before the connection is closed, since sqlite3_close() refuses while a statement
  // is left. Statements are therefore locals that end before their connection does.
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters count from 1, whereas the columns read below count from 0. A plain int fits this
  // overload and the double one equally well and does not compile, hence the std::int64_t{...} at
  // some calls.
  Statement& bind(int index, std::int64_t value) {
    check(sqlite3_bind_int64(statement_, index, value), "sqlite3_bind_int64");
    return *this;
  }
  Statement& bind(int index, double value) {
    check(sqlite3_bind_double(statement_, index, value), "sqlite3_bind_double");
    return *this;
  }
  // SQLITE_TRANSIENT makes SQLite take its own copy. going_on() needs that: it binds the temporary
  // string from joined() and runs the statement only after that string is gone.
  Statement& bind(int index, const std::string& text) {
    check(sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                            SQLITE_TRANSIENT),
          "sqlite3_bind_text");
    return *this;
  }
  // An empty string is stored here as a blob of no bytes, which is not NULL; a caller that means
  // "none" has to use bind_null().
  Statement& bind_blob(int index, const std::string& bytes) {
    check(sqlite3_bind_blob(statement_, index, bytes.data(), static_cast<int>(bytes.size()),
                            SQLITE_TRANSIENT),
          "sqlite3_bind_blob");
    return *this;
  }
  Statement& bind_null(int index) {
    check(sqlite3_bind_null(statement_, index), "sqlite3_bind_null");
    return *this;
  }
  // Ready to run again with new values.
  void reset() { sqlite3_reset(statement_); }
  // True while there is a row to read; false once done.
  bool step() {
    // A write without result rows is done in a single call, which returns false. Every other
    // result, a busy database included, is thrown.
    const int result = sqlite3_step(statement_);
    if (result == SQLITE_ROW) return true;
    if (result == SQLITE_DONE) return false;
    throw_failure(db_, "sqlite3_step", result);
  }
  std::int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
  double real(int column) const { return sqlite3_column_double(statement_, column); }
  // integer() and real() give 0 for NULL, so a column that may be NULL has to be asked here first.
  bool null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
  // Serves blobs as well as text: the length comes from SQLite, not from a terminator, so zero
  // bytes inside survive. NULL and a value of no bytes both come back as an empty string.
  std::string text(int column) const {
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement_, column));
    return bytes ? std::string(bytes,
                               static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)))
                 : std::string();
  }

 private:
  void check(int result, const char* call) {
    if (result != SQLITE_OK) throw_failure(db_, call, result);
  }
  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
};

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS events("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  camera TEXT NOT NULL,"
    "  start_ms INTEGER NOT NULL,"       // Unix time in milliseconds
    "  end_ms INTEGER,"                  // NULL while the event runs
    "  last_frame_ms INTEGER NOT NULL,"  // the latest frame seen during the event
    "  peak REAL NOT NULL,"
    "  thumbnail BLOB,"
    "  clip BLOB,"
    "  zones TEXT NOT NULL DEFAULT '');"  // the zones its motion touched, joined by commas
    "CREATE INDEX IF NOT EXISTS events_by_start ON events(start_ms);"
    "CREATE INDEX IF NOT EXISTS events_by_camera ON events(camera, start_ms);";

// Runs `sql`, statements without parameters, to their end; throws on failure.
void execute(sqlite3* db, const char* sql) {
  char* message = nullptr;
  const int result = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  if (result != SQLITE_OK) {
    // The text is freed unread, because throw_failure() takes the same message from the
    // connection.
    sqlite3_free(message);
    throw_failure(db, "sqlite3_exec", result);
  }
}

// What each connection to the file needs: a crash loses at most the latest write and the file
// stays consistent (write-ahead log), and the log is cut back after each checkpoint rather than
// kept at its largest.
void set_up(sqlite3* db) {
  execute(db, "PRAGMA journal_mode=WAL");
  execute(db, "PRAGMA synchronous=NORMAL");
  execute(db, "PRAGMA journal_size_limit=4194304");
  // The two connections to one file can want the write lock at the same time; the later one then
  // tries for up to 2 seconds before it fails as busy.
  sqlite3_busy_timeout(db, 2000);
}

// Zone names hold no comma (valid_camera_name), so that a comma joins them.
std::string joined(const std::vector<std::string>& zones) {
  std::string text;
  for (const std::string& zone : zones) text += (text.empty() ? "" : ",") + zone;
  return text;
}

// Undoes joined(). For "a,b" the first comma is at 1, giving "a" and from = 2; the next search
// finds none, min() makes that the size 3, giving "b", and from = 4 ends the loop. An empty text
// gives no zones.
std::vector<std::string> zones_of(const std::string& text) {
  std::vector<std::string> zones;
  std::size_t from = 0;
  while (from < text.size()) {
    const std::size_t comma = std::min(text.find(',', from), text.size());
    zones.push_back(text.substr(from, comma - from));
    from = comma + 1;
  }
  return zones;
}

// Reads columns by position, so the order here and in kColumns must change together. An event
// still running keeps `end` unset.
StoredEvent event_of(const Statement& row) {
  StoredEvent event;
  event.id = row.integer(0);
  event.camera = row.text(1);
  event.start = from_unix_ms(row.integer(2));
  if (!row.null(3)) event.end = from_unix_ms(row.integer(3));
  event.peak = row.real(4);
  event.thumbnail = row.integer(5) != 0;
  event.clip = row.integer(6) != 0;
  event.zones = zones_of(row.text(7));
  return event;
}

// The blobs are only tested for presence, so that listing events does not load their pictures and
// videos.
const char* const kColumns =
    "SELECT id, camera, start_ms, end_ms, peak, thumbnail IS NOT NULL, clip IS NOT NULL, zones "
    "FROM events ";

std::string jpeg_of(const MotionEvent& event) {
  if (!event.peak_frame) return {};
  return encode_jpeg(event.peak_frame->picture(), 85);
}

}  // namespace

EventStore::EventStore(const std::string& path) : path_(path), in_memory_(path.empty()) {
  const std::string name = in_memory_ ? ":memory:" : path;
  if (sqlite3_open_v2(name.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    // SQLite usually hands back a connection even when opening fails, and the message lives in it,
    // so it is copied before the close. The close is needed here because the destructor does not
    // run after a constructor throws.
    const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw std::runtime_error("--events " + path + ": " + message);
  }
  try {
    // Retention's deletions give the file's pages back (only a database without tables takes
    // this; one made before keeps its size and reuses the pages).
    execute(db_, "PRAGMA auto_vacuum=INCREMENTAL");
    set_up(db_);
    execute(db_, kSchema);
    // A database made before events had zones gets their column.
    try {
      // Preparing is the whole test, as it fails when the column does not exist; the statement is
      // never stepped.
      Statement probe(db_, "SELECT zones FROM events LIMIT 0");
    } catch (const std::runtime_error&) {
      execute(db_, "ALTER TABLE events ADD COLUMN zones TEXT NOT NULL DEFAULT ''");
    }
    // Rows without an end were left by an earlier run that did not close them. They end at the
    // last frame time written for them, and this has to run before the first started() adds a row
    // that is truly running.
    Statement close(db_, "UPDATE events SET end_ms = last_frame_ms WHERE end_ms IS NULL");
    close.step();
    closed_at_open_ = sqlite3_changes(db_);
    // A second connection to ":memory:" would open another, empty database, so only a file gets
    // one.
    if (!in_memory_) {
      if (sqlite3_open_v2(name.c_str(), &keeper_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        throw std::runtime_error(std::string("sqlite3_open_v2 for retention: ") +
                                 (keeper_ ? sqlite3_errmsg(keeper_) : "out of memory"));
      set_up(keeper_);
    }
  } catch (const std::runtime_error& e) {
    // The statements above are already finalised by unwinding, so both connections can close;
    // closing a null one does nothing.
    sqlite3_close(keeper_);
    sqlite3_close(db_);
    throw std::runtime_error("--events " + path + ": " + e.what());
  }
}

EventStore::~EventStore() {
  sqlite3_close(keeper_);
  sqlite3_close(db_);
}

// The lock travels with the connection it guards, so a caller has to hold the pair for as long as
// it uses the connection. With a file, a long deletion holds keeper_mutex_ and leaves mutex_ free
// for events and queries. In memory both come down to db_ and mutex_.
std::pair<std::unique_lock<std::mutex>, sqlite3*> EventStore::keeping() {
  if (keeper_) return {std::unique_lock<std::mutex>(keeper_mutex_), keeper_};
  return {std::unique_lock<std::mutex>(mutex_), db_};
}

void EventStore::on_full(std::function<void()> make_room) { on_full_ = std::move(make_room); }

// Runs `write` once; nothing is tried again here. DatabaseFull has to be caught before its base
// class, or on_full_ would never be called. `what` opens the message and so ends in ": " or the
// like.
void EventStore::keep(const std::string& what, const std::function<void()>& write) {
  try {
    write();
  } catch (const DatabaseFull& e) {
    if (on_full_) on_full_();
    throw EventNotKept(what + e.what());
  } catch (const std::runtime_error& e) {
    throw EventNotKept(what + e.what());
  }
}

void EventStore::started(const MotionEvent& event) {
  keep(about(event, false) + " is not kept: ", [&] {
    std::lock_guard<std::mutex> lock(mutex_);
    Statement insert(
        db_,
        "INSERT INTO events(camera, start_ms, last_frame_ms, peak, zones) VALUES(?, ?, ?, ?, ?)");
    insert.bind(1, event.camera).bind(2, unix_ms(event.start)).bind(3, unix_ms(event.end));
    insert.bind(4, event.peak).bind(5, joined(event.zones)).step();
    // The row id is that of the connection's latest insert, so it is read under the same lock as
    // the insert. If the insert throws, no entry is made, and the event's later calls find no row
    // of its own to update.
    running_[event.camera] = {sqlite3_last_insert_rowid(db_), std::chrono::steady_clock::now()};
    if (in_memory_) {
      // Keeps the newest kMemoryEvents rows. Were that 3, with ids 1 to 5, skipping 5, 4 and 3
      // would yield 2, and rows 1 and 2 would go. With too few rows the inner query gives NULL,
      // which matches nothing.
      Statement prune(db_,
                      "DELETE FROM events WHERE id <= (SELECT id FROM events ORDER BY id DESC "
                      "LIMIT 1 OFFSET ?)");
      prune.bind(1, std::int64_t{kMemoryEvents}).step();
    }
  });
}

void EventStore::going_on(const MotionEvent& event) {
  keep(about(event, false) + ": its time so far is not kept (said once an event): ", [&] {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto running = running_.find(event.camera);
    if (running == running_.end()) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - running->second.written < kWriteEvery) return;
    // Set before the write, so that a failing write is also tried only once a second. After a
    // write at 10.0 s, a frame at 10.5 s is skipped and one at 11.0 s is written.
    running->second.written = now;
    try {
      Statement update(db_,
                       "UPDATE events SET last_frame_ms = ?, peak = ?, zones = ? WHERE id = ?");
      update.bind(1, unix_ms(event.end)).bind(2, event.peak).bind(3, joined(event.zones));
      update.bind(4, running->second.id).step();
    } catch (const std::runtime_error&) {
      // Tried again each second while it runs: said at the first failure only.
      const bool first = !running->second.failed;
      // Rethrowing unchanged lets keep() still recognise a full disk. Later failures of the same
      // event end here, so they call neither on_full_ nor the caller's error handling.
      running->second.failed = true;
      if (first) throw;
    }
  });
}

void EventStore::ended(const MotionEvent& event) {
  // The JPEG is encoded before the lock is taken, so that other users of the database do not wait
  // for it.
  const std::string jpeg = jpeg_of(event);
  std::lock_guard<std::mutex> lock(mutex_);
  const auto running = running_.find(event.camera);
  if (running == running_.end()) return;
  const std::int64_t id = running->second.id;
  // Erased before the writes, so the event counts as over even when they fail. Its row then has no
  // end until the next opening of the store closes it.
  running_.erase(running);
  const auto end = [&](const std::string& thumbnail) {
    Statement update(db_,
                     "UPDATE events SET end_ms = ?, last_frame_ms = ?, peak = ?, thumbnail = ?, "
                     "zones = ? WHERE id = ?");
    update.bind(1, unix_ms(event.end)).bind(2, unix_ms(event.end)).bind(3, event.peak);
    if (thumbnail.empty())
      update.bind_null(4);
    else
      update.bind_blob(4, thumbnail);
    update.bind(5, joined(event.zones)).bind(6, id).step();
  };
  try {
    // A failure here leads to a second, smaller write without the thumbnail. If that one works,
    // the first exception is still rethrown, so the caller learns that the thumbnail is lost; if
    // it fails too, its own exception leaves instead.
    keep(about(event, true) + ": its thumbnail (" + std::to_string(jpeg.size() / 1024) +
             " KiB) is not kept: ",
         [&] { end(jpeg); });
  } catch (const EventNotKept&) {
    // Without its thumbnail, the end may still fit.
    keep(about(event, true) + ": its end and thumbnail are not kept (its next start ends it at " +
             "its time kept last): ",
         [&] { end({}); });
    throw;
  }
}

std::vector<StoredEvent> EventStore::list(const EventQuery& query) {
  std::lock_guard<std::mutex> lock(mutex_);
  // ?1 stands twice in the text but is bound once; an empty camera matches all rows. The joined
  // string is a temporary that lasts until the statement is prepared, which is as long as SQLite
  // needs it.
  Statement select(db_, (std::string(kColumns) +
                         "WHERE (?1 = '' OR camera = ?1) AND start_ms >= ?2 AND start_ms <= ?3 "
                         "ORDER BY start_ms DESC, id DESC LIMIT ?4")
                            .c_str());
  select.bind(1, query.camera);
  // A missing bound becomes the widest possible value, so one statement serves every mix of
  // bounds. Both bounds are inclusive.
  select.bind(2, query.from ? unix_ms(*query.from) : INT64_MIN);
  select.bind(3, query.to ? unix_ms(*query.to) : INT64_MAX);
  select.bind(4, std::int64_t{query.limit});
  std::vector<StoredEvent> events;
  while (select.step()) events.push_back(event_of(select));
  return events;
}

std::optional<StoredEvent> EventStore::find(std::int64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  Statement select(db_, (std::string(kColumns) + "WHERE id = ?").c_str());
  select.bind(1, id);
  if (!select.step()) return std::nullopt;
  return event_of(select);
}

std::optional<StoredEvent> EventStore::find_started(const std::string& camera,
                                                    std::chrono::system_clock::time_point start) {
  std::lock_guard<std::mutex> lock(mutex_);
  Statement select(db_, (std::string(kColumns) + "WHERE camera = ? AND start_ms = ?").c_str());
  select.bind(1, camera).bind(2, unix_ms(start));
  if (!select.step()) return std::nullopt;
  return event_of(select);
}

// Oldest first, with running events included and marked; their end is the last frame time written.
// The bytes count only the thumbnail and clip, and are 0 for a database in memory.
std::vector<RetainedEvent> EventStore::retained() {
  const auto [lock, db] = keeping();
  // length() of a blob reads its size, not its bytes.
  Statement select(db,
                   "SELECT id, start_ms, COALESCE(end_ms, last_frame_ms), end_ms IS NULL, "
                   "COALESCE(length(thumbnail), 0) + COALESCE(length(clip), 0), camera FROM events "
                   "ORDER BY start_ms, id");
  std::vector<RetainedEvent> events;
  // The fields are filled by position and do not follow the column order: the size (column 4)
  // comes before the running flag (column 3).
  while (select.step())
    events.push_back({select.integer(0), from_unix_ms(select.integer(1)),
                      from_unix_ms(select.integer(2)),
                      in_memory_ ? 0 : static_cast<std::uintmax_t>(select.integer(4)),
                      select.integer(3) != 0, select.text(5)});
  return events;
}

void EventStore::remove(const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return;
  const auto [lock, db] = keeping();
  // IMMEDIATE takes the write lock at once, so waiting for the other connection happens here and
  // not halfway through. It stands outside the try because a failed BEGIN leaves nothing to roll
  // back.
  execute(db, "BEGIN IMMEDIATE");
  try {
    // A running event is skipped even if its id is given, so the row that running_ points to
    // stays.
    Statement remove(db, "DELETE FROM events WHERE id = ? AND end_ms IS NOT NULL");
    for (const std::int64_t id : ids) {
      remove.bind(1, id).step();
      // SQLite refuses new values for a statement that has run and was not reset.
      remove.reset();
    }
    // The freed pages leave the file's end, which a checkpoint then cuts off (compact()).
    execute(db, "PRAGMA incremental_vacuum");
    execute(db, "COMMIT");
  } catch (const std::runtime_error&) {
    // The result is ignored: SQLite may already have rolled back by itself, and the error worth
    // reporting is the one rethrown below.
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

void EventStore::compact() {
  const auto [lock, db] = keeping();
  // PASSIVE copies what it can from the log without waiting for readers or writers, so some of it
  // may be left for a later call.
  if (!in_memory_) execute(db, "PRAGMA wal_checkpoint(PASSIVE)");
}

std::optional<std::string> EventStore::thumbnail(std::int64_t id) {
  return blob("SELECT thumbnail FROM events WHERE id = ? AND thumbnail IS NOT NULL", id);
}

std::optional<std::string> EventStore::clip(std::int64_t id) {
  return blob("SELECT clip FROM events WHERE id = ? AND clip IS NOT NULL", id);
}

// `sql` has to take the id as its only parameter and give the blob as its first column. An unknown
// id and an event without that blob both give nullopt, since the callers' queries leave out NULLs.
std::optional<std::string> EventStore::blob(const char* sql, std::int64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  Statement select(db_, sql);
  select.bind(1, id);
  if (!select.step()) return std::nullopt;
  return select.text(0);
}

void EventStore::attach_clip(const std::string& camera, std::chrono::system_clock::time_point start,
                             const std::string& mp4) {
  // Made only so that about() can name the event in a failure.
  MotionEvent event;
  event.camera = camera;
  event.start = start;
  keep(about(event, false) + ": its clip (" + std::to_string(mp4.size() / 1024) +
           " KiB) is not kept: ",
       [&] {
         std::lock_guard<std::mutex> lock(mutex_);
         // running_ is of no use here, as it may already hold the camera's next event. When the
         // row has been deleted meanwhile, the update matches nothing and that is not an error.
         Statement update(db_, "UPDATE events SET clip = ? WHERE camera = ? AND start_ms = ?");
         update.bind_blob(1, mp4).bind(2, camera).bind(3, unix_ms(start)).step();
       });
}

std::string event_json(const StoredEvent& e) {
  const std::string id = std::to_string(e.id);
  char peak[32];
  std::snprintf(peak, sizeof peak, "%.4f", e.peak);
  return "{\"id\":" + id + ",\"camera\":" + quoted(e.camera) +
         ",\"start\":" + quoted(iso_time(e.start, true)) +
         ",\"end\":" + (e.end ? quoted(iso_time(*e.end, true)) : std::string("null")) +
         ",\"peak\":" + peak + ",\"thumbnail\":" +
         (e.thumbnail ? quoted("/events/" + id + "/thumbnail.jpg") : std::string("null")) +
         ",\"clip\":" + (e.clip ? quoted("/events/" + id + "/clip.mp4") : std::string("null")) +
         ",\"zones\":" + tool::quoted_list(e.zones) + "}";
}

std::string events_json(const std::vector<StoredEvent>& events) {
  std::string json = "{\"events\":[";
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i > 0) json += ",";
    json += event_json(events[i]);
  }
  return json + "]}";
}

// Parameters that are absent leave the defaults of EventQuery. The first bad value sets `error`
// and ends the parsing. A `from` later than `to` is accepted, and list() then finds nothing.
std::optional<EventQuery> parse_event_query(std::string_view target, std::string& error) {
  EventQuery query;
  if (const auto camera = query_value(target, "camera")) {
    if (!valid_camera_name(*camera) && !camera->empty()) {
      error = "camera: \"" + *camera + "\" is no camera name";
      return std::nullopt;
    }
    query.camera = *camera;
  }
  // The pairs hold pointers into `query`, so the one loop body fills either field.
  for (const auto& [key, bound] : {std::pair{"from", &query.from}, std::pair{"to", &query.to}}) {
    const auto value = query_value(target, key);
    if (!value) continue;
    const TimeReading time = read_time(*value);
    if (time.status != TimeReading::Status::kTime) {
      error = time_refusal(key, *value, time.status);
      return std::nullopt;
    }
    *bound = time.time;
  }
  if (const auto value = query_value(target, "limit")) {
    char* end = nullptr;
    const long limit = std::strtol(value->c_str(), &end, 10);
    // `end` must reach the string's end, which refuses "10x". A number too large for long comes
    // back as the largest or smallest long and fails the range test.
    if (value->empty() || end != value->c_str() + value->size() || limit < 1 || limit > 1000) {
      error = "limit: \"" + *value + "\" is not a number from 1 to 1000";
      return std::nullopt;
    }
    query.limit = static_cast<int>(limit);
  }
  return query;
}

}  // namespace hub
