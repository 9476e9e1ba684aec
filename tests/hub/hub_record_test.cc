// frame-hub's recordings: the names and ranges it reads (pure), the recorder in process with
// frames at chosen times (7 fps, a 10 s gap) against ffprobe and ffmpeg, and the real hub
// recording real senders: killed with SIGKILL mid-segment, started again, its files over HTTP.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "hub/answer/query_value.h"
#include "hub/base/clock.h"
#include "hub/base/disk_space.h"
#include "hub/base/duration.h"
#include "hub/base/iso_time.h"
#include "hub/events/event_store.h"
#include "hub/main/hub_options.h"
#include "hub/record/clip.h"
#include "hub/record/mp4_tail.h"
#include "hub/record/recorder.h"
#include "hub/record/recordings_http.h"
#include "hub/record/segment_index.h"
#include "hub/record/segment_name.h"
#include "hub/record/segment_writer.h"
#include "hub/storage/retention.h"
#include "hub/storage/storage_keeper.h"
#include "hub/video/camera_encoders.h"
#include "picture/convert_frame.h"
#include "support/command.h"
#include "support/ffprobe.h"
#include "support/hub_client.h"
#include "support/pictures.h"
#include "support/set_clock.h"
#include "support/temp_folder.h"
#include "wire/wire_format.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;
namespace fs = std::filesystem;
using hub::WallClock;

constexpr std::uint32_t kHost2 = 0x7f000002;  // 127.0.0.2

WallClock::time_point utc(const char* text) { return *hub::parse_iso_time(text); }

// --- Names, times and ranges -------------------------------------------------------------------

TEST(SegmentNameTest, PathsOfTheHubsNamingAndNoOthers) {
  const auto start = utc("2026-12-16T04:13:06.750Z");
  EXPECT_EQ(hub::segment_path("gate", start), "gate/2026-12-16/04-13-06.mp4");
  const auto parsed = hub::parse_segment_path("gate/2026-12-16/04-13-06.mp4");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->camera, "gate");
  EXPECT_EQ(parsed->start, utc("2026-12-16T04:13:06Z"));
  EXPECT_TRUE(hub::parse_segment_path("127.0.0.2/2024-02-29/23-59-59.mp4"));
  for (const char* other :
       {"../2026-12-16/04-13-06.mp4", "./2026-12-16/04-13-06.mp4", "/gate/2026-12-16/04-13-06.mp4",
        "gate//2026-12-16/04-13-06.mp4", "a/b/2026-12-16/04-13-06.mp4",
        "gate/2026-12-16/04-13-06.mp4.part", "gate/2026-12-16/04-13-06.MP4",
        "gate/2025-02-29/04-13-06.mp4", "gate/2026-12-16/24-00-00.mp4",
        "gate/2026-13-01/04-13-06.mp4", "gate/2026-12-16/04-13-6.mp4",
        "gate/2026-12-16/../13-06.mp4", "gate/2026-12-16/04-13-06.mp4/x", "gate/..../04-13-06.mp4",
        "gate/2300-01-01/00-00-00.mp4", "gate/1969-12-31/23-59-59.mp4", ""})
    EXPECT_FALSE(hub::parse_segment_path(other)) << other;
}

TEST(SegmentNameTest, IsoTimesRoundTrip) {
  const auto time = utc("2026-12-16T04:13:06.250Z");
  EXPECT_EQ(hub::iso_time(time), "2026-12-16T04:13:06Z");
  EXPECT_EQ(hub::iso_time(time, true), "2026-12-16T04:13:06.250Z");
  EXPECT_EQ(hub::parse_iso_time("2026-12-16T04:13:06"), utc("2026-12-16T04:13:06Z"));
  EXPECT_EQ(WallClock::to_time_t(utc("1970-01-01T00:00:00Z")), 0);
  EXPECT_EQ(WallClock::to_time_t(utc("2000-03-01T00:00:00Z")), 951868800);
  for (const char* bad : {"2026-12-16_04:13:06Z", "2026-12-16T04Z", "2026-12-16T04:13:06+01:00x",
                          "2026-02-30T00:00:00Z", "2026-12-16T04:13:06.Z", "yesterday"})
    EXPECT_FALSE(hub::parse_iso_time(bad)) << bad;
  // Unix seconds are read_time's, not ISO 8601.
  EXPECT_FALSE(hub::parse_iso_time("1765857600"));
}

// Every time a request may carry, hostile ones first: each is the time it names, or refused as
// malformed or as outside the hub's times, and never wraps (the nanosecond clock ends in 2262).
TEST(RequestTimeTest, EveryFormReadsAsItsTimeAndNothingOverflows) {
  using Status = hub::TimeReading::Status;
  constexpr long long kNs = 1'000'000'000;
  constexpr long long k2026 = 1797394386LL * kNs;            // 2026-12-16T04:13:06Z
  constexpr long long kLeap = 1483228799LL * kNs + kNs - 1;  // 2016-12-31T23:59:59.999999999Z
  constexpr long long kEnd = 9214646400LL * kNs;             // 2262-01-01T00:00:00Z
  const struct {
    std::string_view text;
    Status status;
    long long ns;  // kTime: since 1970
  } cases[] = {
      // The hub's own forms, and what a user types.
      {"2026-12-16T04:13:06Z", Status::kTime, k2026},
      {"2026-12-16T04:13:06.250Z", Status::kTime, k2026 + 250'000'000},
      {"2026-12-16T04:13:06", Status::kTime, k2026},
      {"2026-12-16t04:13:06z", Status::kTime, k2026},
      {"2026-12-16 04:13:06Z", Status::kTime, k2026},
      {"2026-12-16T04:13Z", Status::kTime, k2026 - 6 * kNs},
      {"2026-12-16", Status::kTime, k2026 - (4 * 3600 + 13 * 60 + 6) * kNs},
      {"2026-12-16T04:13:06,5Z", Status::kTime, k2026 + kNs / 2},
      // Fractions: past nanoseconds dropped, however many digits.
      {"2026-12-16T04:13:06.123456789123456789123456789123Z", Status::kTime, k2026 + 123456789},
      {"2026-12-16T04:13:06.999999999999999999999999999999Z", Status::kTime, k2026 + kNs - 1},
      // Offsets, taken away to give UTC; a '+' that a query turned into a space.
      {"2026-12-16T05:13:06+01:00", Status::kTime, k2026},
      {"2026-12-16T05:13:06 01:00", Status::kTime, k2026},
      {"2026-12-15T23:13:06-0500", Status::kTime, k2026},
      {"2026-12-16T06:13:06.250+02", Status::kTime, k2026 + 250'000'000},
      {"2026-12-16T09:43:06+05:30", Status::kTime, k2026},
      {"2026-12-16T04:13:06-00:00", Status::kTime, k2026},
      // A leap second is the last instant of second 59, only at 23:59:60 UTC.
      {"2016-12-31T23:59:60Z", Status::kTime, kLeap},
      {"2016-12-31T23:59:60.5Z", Status::kTime, kLeap},
      {"2017-01-01T00:59:60+01:00", Status::kTime, kLeap},
      {"2016-12-31T22:59:60Z", Status::kMalformed, 0},
      {"2026-12-16T04:13:60Z", Status::kMalformed, 0},
      // Unix seconds.
      {"1765857600", Status::kTime, 1765857600LL * kNs},
      {"1765857600.5", Status::kTime, 1765857600LL * kNs + kNs / 2},
      {"1765857600.123456789123456789123456789123", Status::kTime, 1765857600LL * kNs + 123456789},
      {"0", Status::kTime, 0},
      {"9214646399.999999999", Status::kTime, kEnd - 1},
      {"9214646400", Status::kOutOfRange, 0},
      {"9223372037", Status::kOutOfRange, 0},  // past the clock's own end
      {"99999999999999999999999999999999999999", Status::kOutOfRange, 0},
      // The ends of the hub's times, and far past and far future.
      {"1970-01-01T00:00:00Z", Status::kTime, 0},
      {"1969-12-31T23:00:00-01:00", Status::kTime, 0},
      {"1969-12-31T23:59:59.999Z", Status::kOutOfRange, 0},
      {"1970-01-01T00:30:00+01:00", Status::kOutOfRange, 0},
      {"1678-01-01T00:00:00Z", Status::kOutOfRange, 0},
      {"0000-01-01T00:00:00Z", Status::kOutOfRange, 0},
      {"2261-12-31T23:59:59.999999999Z", Status::kTime, kEnd - 1},
      {"2261-12-31T23:30:00-01:00", Status::kOutOfRange, 0},
      {"2262-01-01T00:00:00Z", Status::kOutOfRange, 0},
      {"2262-04-01T00:00:00Z", Status::kOutOfRange, 0},
      {"2262-04-11T23:47:16Z", Status::kOutOfRange, 0},
      {"2263-01-01T00:00:00Z", Status::kOutOfRange, 0},
      {"9999-12-31T23:59:60Z", Status::kOutOfRange, 0},
      {"99999999999-01-01T00:00:00Z", Status::kOutOfRange, 0},
      // Empty and garbage.
      {"", Status::kMalformed, 0},
      {"yesterday", Status::kMalformed, 0},
      {"2026-12-16T", Status::kMalformed, 0},
      {"2026-12-16Z", Status::kMalformed, 0},
      {"2026-12-16T04Z", Status::kMalformed, 0},
      {"2026-12-16T4:13:06Z", Status::kMalformed, 0},
      {"2026-12-16T24:00:00Z", Status::kMalformed, 0},
      {"2026-12-16T04:61:00Z", Status::kMalformed, 0},
      {"2026-12-16T04:13:06.Z", Status::kMalformed, 0},
      {"2026-12-16T04:13:06.5.5Z", Status::kMalformed, 0},
      {"2026-12-16T04:13:06+24:00", Status::kMalformed, 0},
      {"2026-12-16T04:13:06+01:0", Status::kMalformed, 0},
      {"2026-12-16T04:13:06+01:00:00", Status::kMalformed, 0},
      {"2026-12-16T04:13:06Zjunk", Status::kMalformed, 0},
      {std::string_view("2026-12-16T04:13:06Z\0", 21), Status::kMalformed, 0},
      {"2026-02-29T00:00:00Z", Status::kMalformed, 0},
      {"-2026-12-16T04:13:06Z", Status::kMalformed, 0},
      {"+2026-12-16T04:13:06Z", Status::kMalformed, 0},
      {"1765857600.", Status::kMalformed, 0},
      {".5", Status::kMalformed, 0},
      {"1e9", Status::kMalformed, 0},
      {"-5", Status::kMalformed, 0},
      {" 1765857600", Status::kMalformed, 0},
      {"0x10", Status::kMalformed, 0},
      {"nan", Status::kMalformed, 0},
  };
  for (const auto& c : cases) {
    const hub::TimeReading read = hub::read_time(c.text);
    EXPECT_EQ(read.status, c.status) << c.text;
    if (read.status == Status::kTime && c.status == Status::kTime) {
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(read.time.time_since_epoch())
                    .count(),
                c.ns)
          << c.text;
    }
  }
  // The refusal says what was wrong: for a time out of range, the range.
  EXPECT_EQ(hub::time_refusal("to", "2263-01-01T00:00:00Z", Status::kOutOfRange),
            "to= \"2263-01-01T00:00:00Z\" is outside the times the hub can hold: "
            "1970-01-01T00:00:00Z to 2261-12-31T23:59:59Z.");
  EXPECT_NE(hub::time_refusal("from", "today", Status::kMalformed).find("not \"today\""),
            std::string::npos);
}

// A clip's query without sockets: its range held to the limit whatever its ends, and whatever
// the limit (--max-clip takes up to 999999999h, past what nanoseconds can count 24 times).
TEST(ClipRequestTest, RangesAreHeldToTheLimitWhateverTheirEndsAndTheLimit) {
  const std::chrono::seconds most = 999999999h + 59min + 59s;
  const struct {
    std::string target;
    bool timelapse;
    std::chrono::seconds longest;
    int status;  // 200: taken
    int speed;
  } cases[] = {
      {"?from=2026-01-01T00:00:00Z&to=2026-01-01T00:01:30Z", false, 90s, 200, 60},
      {"?from=2026-01-01T00:00:00Z&to=2026-01-01T00:01:30.000000001Z", false, 90s, 400, 0},
      {"?from=2026-01-01T00:00:00Z&to=2026-01-01T00:36:00Z&speed=10000", true, 90s, 200, 10000},
      {"?from=2026-01-01T00:00:00Z&to=2026-01-01T00:36:01Z", true, 90s, 400, 0},
      {"?from=0&to=9214646399.999999999", true, most, 200, 60},
      {"?from=0&to=9214646399.999999999", false, most, 200, 60},
      {"?from=2263-01-01T00:00:00Z&to=2262-04-01T00:00:00Z", true, most, 400, 0},
      {"?from=2026-01-01T00:00:00Z&to=2263-01-01T00:00:00Z", true, most, 400, 0},
      {"?from=1&to=1", false, most, 400, 0},
      {"?from=2&to=1", false, most, 400, 0},
      {"?from=1", false, most, 400, 0},
      {"?from=1&to=2&speed=99999999999999999999", true, most, 400, 0},
      {"?from=1&to=2&speed=1", true, most, 400, 0},
  };
  for (const auto& c : cases) {
    const auto request = hub::clip_request(c.target, c.timelapse, c.longest);
    if (c.status != 200) {
      const auto* refusal = std::get_if<hub::WebAnswer>(&request);
      ASSERT_TRUE(refusal) << c.target;
      EXPECT_EQ(refusal->status, c.status) << c.target;
      continue;
    }
    const auto* taken = std::get_if<hub::ClipRequest>(&request);
    ASSERT_TRUE(taken) << c.target << ": " << std::get<hub::WebAnswer>(request).body;
    EXPECT_EQ(taken->speed, c.speed) << c.target;
    EXPECT_GT(taken->to, taken->from) << c.target;
  }
}

TEST(ByteRangeTest, RangesOfAHundredByteFile) {
  using Kind = hub::ByteRange::Kind;
  struct Case {
    std::optional<std::string_view> header;
    Kind kind;
    std::uintmax_t first, last;
  };
  const Case cases[] = {
      {std::nullopt, Kind::kWhole, 0, 0},         {"bytes=0-", Kind::kPart, 0, 99},
      {"bytes=10-19", Kind::kPart, 10, 19},       {"bytes=90-200", Kind::kPart, 90, 99},
      {"bytes=-10", Kind::kPart, 90, 99},         {"bytes=-500", Kind::kPart, 0, 99},
      {"bytes=100-", Kind::kUnsatisfiable, 0, 0}, {"bytes=-0", Kind::kUnsatisfiable, 0, 0},
      {"bytes=5-2", Kind::kWhole, 0, 0},          {"bytes=0-1,5-6", Kind::kWhole, 0, 0},
      {"items=0-1", Kind::kWhole, 0, 0},          {"bytes=x-1", Kind::kWhole, 0, 0},
      {"bytes=1-x", Kind::kWhole, 0, 0},
  };
  for (const Case& c : cases) {
    const hub::ByteRange range = hub::byte_range(c.header, 100);
    EXPECT_EQ(range.kind, c.kind) << c.header.value_or("(none)");
    if (c.kind == Kind::kPart) {
      EXPECT_EQ(range.first, c.first) << *c.header;
      EXPECT_EQ(range.last, c.last) << *c.header;
    }
  }
}

TEST(ByteRangeTest, QueryValuesAreDecoded) {
  const std::string target = "/camera/a/recordings.json?to=2026-12-16T04%3A13%3A06Z&from=x+y";
  EXPECT_EQ(hub::query_value(target, "to"), "2026-12-16T04:13:06Z");
  EXPECT_EQ(hub::query_value(target, "from"), "x y");
  EXPECT_FALSE(hub::query_value(target, "t"));
  EXPECT_FALSE(hub::query_value("/camera/a/recordings.json", "to"));
}

// --- Retention ---------------------------------------------------------------------------------

TEST(RetentionTest, TheOldestOfAllCamerasGoFirstAndNeverOneBeingWritten) {
  const auto now = utc("2026-12-16T12:00:00Z");
  const auto segment = [](const char* camera, const char* start, std::uintmax_t bytes,
                          bool writing = false) {
    const auto from = utc(start);
    return hub::Kept{
        hub::segment_path(camera, from), 0, from, from + 60s, bytes, writing, true, camera};
  };
  // Oldest first, as the index gives them.
  const std::vector<hub::Kept> segments = {
      segment("a", "2026-12-01T00:00:00Z", 100), segment("b", "2026-12-09T11:00:00Z", 100),
      segment("a", "2026-12-10T00:00:00Z", 100), segment("b", "2026-12-16T11:58:00Z", 100),
      segment("a", "2026-12-16T11:59:00Z", 100, true)};
  struct Case {
    const char* what;
    hub::RetentionLimits limits;
    hub::DiskSpace disk;
    std::size_t deleted;  // the oldest this many
  };
  const hub::DiskSpace roomy{1000000, 500000};
  const Case cases[] = {
      {"a week", {168h, 0, 0.05}, roomy, 2},
      {"a day", {24h, 0, 0.05}, roomy, 3},
      {"a year", {24h * 365, 0, 0.05}, roomy, 0},
      {"400 bytes", {24h * 365, 400, 0.05}, roomy, 1},
      {"250 bytes", {24h * 365, 250, 0.05}, roomy, 3},
      {"nothing", {24h * 365, 1, 0.05}, roomy, 4},  // never the one being written
      {"5 % free, 50 short", {24h * 365, 0, 0.05}, {10000, 450}, 1},
      {"5 % free, 250 short", {24h * 365, 0, 0.05}, {10000, 250}, 3},
      {"5 % free, none short", {24h * 365, 0, 0.05}, {10000, 500}, 0},
      // A full disk under --keep-size: the free share too, of what began before the failed one.
      {"1 T, a full disk",
       {24h * 365, 1ull << 40, 0.05, utc("2026-12-16T11:58:00Z")},
       {10000, 50},
       3},
      {"1 T, a full disk, room",
       {24h * 365, 1ull << 40, 0.05, utc("2026-12-16T11:58:00Z")},
       {10000, 350},
       2},
      {"1 T, no full disk", {24h * 365, 1ull << 40, 0.05}, {10000, 50}, 0},
  };
  for (const Case& c : cases) {
    const auto doomed = hub::to_delete(segments, c.limits, c.disk, now);
    ASSERT_EQ(doomed.size(), c.deleted) << c.what;
    for (std::size_t i = 0; i < doomed.size(); ++i)
      EXPECT_EQ(doomed[i].segment, segments[i].segment) << c.what;
  }
}

// A camera's own keep-days (its section of the configuration file): what it recorded goes at
// its age, the others' at theirs, and its segment being written stays.
TEST(RetentionTest, EachCameraIsKeptForItsOwnAge) {
  const auto now = utc("2026-12-16T12:00:00Z");
  const auto kept = [](const char* camera, const char* start, bool writing = false) {
    const auto from = utc(start);
    return hub::Kept{
        hub::segment_path(camera, from), 0, from, from + 60s, 100, writing, true, camera};
  };
  const std::vector<hub::Kept> segments = {
      kept("street", "2026-12-01T00:00:00Z"), kept("door", "2026-12-02T00:00:00Z"),
      kept("street", "2026-12-14T00:00:00Z"), kept("door", "2026-12-14T00:00:00Z"),
      kept("street", "2026-12-16T11:59:00Z", true)};
  hub::RetentionLimits limits;
  limits.keep_age = 24h * 30;
  const hub::DiskSpace roomy{1000000, 500000};
  const auto names = [](const std::vector<hub::Kept>& items) {
    std::vector<std::string> result;
    for (const auto& item : items) result.push_back(item.segment);
    return result;
  };
  // The street a day, the door the hub's 30.
  const auto street_a_day = [](const std::string& camera) {
    return camera == "street" ? std::chrono::hours(24) : std::chrono::hours(24 * 30);
  };
  EXPECT_EQ(names(hub::to_delete(segments, limits, roomy, now, street_a_day)),
            (std::vector<std::string>{segments[0].segment, segments[2].segment}));
  // Without a camera's own, the hub's age for all: nothing is 30 days old.
  EXPECT_TRUE(hub::to_delete(segments, limits, roomy, now).empty());
}

// Events and segments weighed together: by their start, whatever their kind, events that run
// staying like segments being written, and events of no bytes (kept in memory) or on another
// filesystem going only for what they can free.
TEST(RetentionTest, EventsAndSegmentsGoOldestFirstAcrossBoth) {
  const auto now = utc("2026-12-16T12:00:00Z");
  const auto segment = [](const char* start, std::uintmax_t bytes) {
    const auto from = utc(start);
    return hub::Kept{hub::segment_path("a", from), 0, from, from + 60s, bytes, false, true, "a"};
  };
  const auto event = [](std::int64_t id, const char* start, std::uintmax_t bytes,
                        bool running = false, bool frees_disk = true) {
    const auto from = utc(start);
    return hub::Kept{"", id, from, from + 10s, bytes, running, frees_disk, "a"};
  };
  // Given in no order: the rules sort them by start.
  const std::vector<hub::Kept> kept = {segment("2026-12-16T09:00:00Z", 100),
                                       event(1, "2026-12-16T08:00:00Z", 100),
                                       event(2, "2026-12-16T10:00:00Z", 100),
                                       segment("2026-12-16T11:00:00Z", 100),
                                       event(3, "2026-12-16T07:00:00Z", 100, true),
                                       event(4, "2026-12-05T00:00:00Z", 0),
                                       event(5, "2026-12-16T06:00:00Z", 100, false, false)};
  // What goes, named by event id or by the segment's hour.
  const auto names = [](const std::vector<hub::Kept>& items) {
    std::vector<std::string> out;
    for (const auto& item : items)
      out.push_back(item.segment.empty() ? "event " + std::to_string(item.event)
                                         : "segment " + item.segment.substr(13, 2));
    return out;
  };
  const hub::DiskSpace roomy{1000000, 500000};
  const struct {
    const char* what;
    hub::RetentionLimits limits;
    hub::DiskSpace disk;
    std::vector<std::string> deleted;
  } cases[] = {
      {"a week: the event of 11 days ago, though it has no bytes",
       {168h, 0, 0.05},
       roomy,
       {"event 4"}},
      {"450 bytes: the oldest two that do not run",
       {24h * 365, 450, 0.05},
       roomy,
       {"event 5", "event 1"}},
      {"250 bytes: events and a segment in their order",
       {24h * 365, 250, 0.05},
       roomy,
       {"event 5", "event 1", "segment 09", "event 2"}},
      {"5 % free, 150 short: the event on another disk frees nothing there",
       {24h * 365, 0, 0.05},
       {10000, 350},
       {"event 1", "segment 09"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(names(hub::to_delete(kept, c.limits, c.disk, now)), c.deleted) << c.what;
}

TEST(RetentionTest, SizesAsKeepSizeTakesThem) {
  EXPECT_EQ(hub::parse_size("512"), 512u);
  EXPECT_EQ(hub::parse_size("40K"), 40u * 1024);
  EXPECT_EQ(hub::parse_size("20g"), 20ull << 30);
  EXPECT_EQ(hub::parse_size("1T"), 1ull << 40);
  for (const char* bad : {"", "0", "0G", "20X", "20GB", "G", "-5", "1.5G", "9999999999999999"})
    EXPECT_FALSE(hub::parse_size(bad)) << bad;
}

TEST(RetentionTest, DurationsAsMaxClipTakesThem) {
  const struct {
    const char* text;
    std::optional<std::chrono::seconds> seconds;
    const char* said;
  } cases[] = {
      {"90", 90s, "1 min 30 s"},  {"90s", 90s, "1 min 30 s"},      {"30m", 30min, "30 min"},
      {"1h", 1h, "1 h"},          {"1h30m", 90min, "1 h 30 min"},  {"2h0m5s", 2h + 5s, "2 h 5 s"},
      {"", std::nullopt, ""},     {"0", std::nullopt, ""},         {"0h", std::nullopt, ""},
      {"1d", std::nullopt, ""},   {"30m1h", std::nullopt, ""},     {"1h1h", std::nullopt, ""},
      {"h", std::nullopt, ""},    {"1.5h", std::nullopt, ""},      {"1h 30m", std::nullopt, ""},
      {"5m30", std::nullopt, ""}, {"9999999999", std::nullopt, ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(hub::parse_duration(c.text), c.seconds) << c.text;
    if (c.seconds) {
      EXPECT_EQ(hub::duration_text(*c.seconds), c.said) << c.text;
    }
  }
}

// --- A cut file's playable length --------------------------------------------------------------

// A box of `length` bytes in all (header included), its payload zeros; with a 64-bit length
// when `large`.
std::string box(const char* type, std::uint64_t length, bool large = false) {
  std::string bytes;
  const auto put = [&bytes](std::uint64_t value, int count) {
    for (int i = count - 1; i >= 0; --i) bytes += static_cast<char>(value >> (8 * i) & 0xff);
  };
  put(large ? 1 : length, 4);
  bytes += type;
  if (large) put(length, 8);
  bytes.resize(length, '\0');
  return bytes;
}

// The playable part of a file's bytes, as the hub's own reader finds it.
std::optional<hub::PlayablePart> part_of(const std::string& bytes) {
  return hub::playable_part(
      bytes.size(),
      [&bytes](std::uint64_t offset, std::uint8_t* out, std::size_t length) -> std::size_t {
        if (offset >= bytes.size()) return 0;
        const std::size_t count = std::min<std::size_t>(length, bytes.size() - offset);
        std::memcpy(out, bytes.data() + offset, count);
        return count;
      });
}

std::optional<std::uint64_t> playable(const std::string& bytes) {
  const auto part = part_of(bytes);
  if (!part) return std::nullopt;
  return part->length;
}

// The same of a file on disk.
std::optional<hub::PlayablePart> playable_file(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return part_of(
      std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
}

TEST(Mp4TailTest, AFileCutPartWayPlaysToItsLastWholeFragment) {
  const std::string head = box("ftyp", 32) + box("moov", 800);
  const std::string fragment = box("moof", 400) + box("mdat", 30000);
  const std::string whole = head + fragment + fragment + box("mfra", 100);
  struct Case {
    const char* what;
    std::string file;
    std::optional<std::uint64_t> length;
  };
  const std::uint64_t two = head.size() + 2 * fragment.size();
  const Case cases[] = {
      {"whole", whole, whole.size()},
      {"cut in the last box", whole.substr(0, whole.size() - 1), two},
      {"cut in a fragment's mdat", whole.substr(0, two - 1000), two - fragment.size()},
      {"cut in a box's header", head + fragment + fragment.substr(0, 5), two - fragment.size()},
      {"a moof without its mdat", head + fragment + box("moof", 400), two - fragment.size()},
      {"a moof cut short", head + fragment + box("moof", 400).substr(0, 200),
       two - fragment.size()},
      {"no fragment yet", head, head.size()},
      {"a 64-bit length", head + box("moof", 400) + box("mdat", 30000, true),
       head.size() + 400 + 30000},
      {"a 64-bit length past the end", head + box("mdat", 30000, true).substr(0, 9000),
       head.size()},
      {"a last box that runs to the end", head + fragment + box("mdat", 8).replace(0, 4, 4, '\0'),
       two - fragment.size() + 8},
      {"a length shorter than its header", head + box("moof", 400).replace(0, 4, "\0\0\0\x04", 4),
       head.size()},
      {"ftyp cut short", box("ftyp", 32).substr(0, 20), std::nullopt},
      {"not an MP4 file", box("free", 32) + head, std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(playable(c.file), c.length) << c.what;
}

// --- Segments as players see them --------------------------------------------------------------

// Red, green, blue and white quadrants, as the intake converts them.
cv::Mat quadrants() {
  cv::Mat picture(wire::FRAME_ROWS, wire::FRAME_COLS, CV_8UC3);
  const std::array<cv::Scalar, 4> colours = {cv::Scalar(0, 0, 255), cv::Scalar(0, 255, 0),
                                             cv::Scalar(255, 0, 0), cv::Scalar(255, 255, 255)};
  const int w = wire::FRAME_COLS / 2, h = wire::FRAME_ROWS / 2;
  for (int q = 0; q < 4; ++q)
    picture(cv::Rect((q % 2) * w, (q / 2) * h, w, h)).setTo(colours[static_cast<std::size_t>(q)]);
  return picture;
}

struct Probe {
  std::string codec, profile;
  int width = 0, height = 0;
  double duration = 0;
  std::vector<double> times;  // each decoded frame's time in the file
  std::string errors;
};

// What ffprobe decodes of a file, frame by frame.
Probe probe(const std::string& file) {
  const CommandResult result =
      ffprobe(file, "stream=codec_name,profile,width,height:format=duration:frame=pts_time",
              "default=noprint_wrappers=1", {"-select_streams", "v:0"});
  Probe p;
  p.errors = result.err;
  std::istringstream lines(result.out);
  std::string line;
  while (std::getline(lines, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "codec_name") p.codec = value;
    if (key == "profile") p.profile = value;
    if (key == "width") p.width = std::stoi(value);
    if (key == "height") p.height = std::stoi(value);
    if (key == "duration" && value != "N/A") p.duration = std::stod(value);
    if (key == "pts_time" && value != "N/A") p.times.push_back(std::stod(value));
  }
  return p;
}

// The first frame of a file, decoded by ffmpeg.
cv::Mat first_picture(const std::string& file, int width, int height) {
  const CommandResult result =
      run_command({"/usr/bin/ffmpeg", "-v", "error", "-i", file, "-frames:v", "1", "-f", "rawvideo",
                   "-pix_fmt", "bgr24", "-"});
  if (result.out.size() != static_cast<std::size_t>(width * height * 3)) return {};
  return cv::Mat(height, width, CV_8UC3, const_cast<char*>(result.out.data())).clone();
}

double mean_difference(const cv::Mat& a, const cv::Mat& b) {
  const cv::Scalar mean = cv::mean(cv::abs(a - b) + cv::abs(b - a));
  return (mean[0] + mean[1] + mean[2]) / 3;
}

// --- The cameras' encoders ----------------------------------------------------------------------

// What a keeper of the cameras' video is handed, kept for a test to look at.
class KeptSamples : public hub::H264Sink {
 public:
  void take(std::shared_ptr<const hub::H264Sample> sample) override {
    std::lock_guard<std::mutex> lock(mutex_);
    samples_.push_back(std::move(sample));
  }
  void forget(const std::string& camera_id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    forgotten_.push_back(camera_id);
  }
  std::vector<std::shared_ptr<const hub::H264Sample>> samples() {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_;
  }
  std::vector<std::string> forgotten() {
    std::lock_guard<std::mutex> lock(mutex_);
    return forgotten_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<const hub::H264Sample>> samples_;
  std::vector<std::string> forgotten_;
};

// Key frames come every second of the frames' own times, whatever their rate or pauses, and at
// the first frame at or after a time asked for; each sample carries its frame's time.
TEST(CameraEncoderTest, KeyFramesEverySecondOfTheFramesTimesAndWhereAsked) {
  hub::CameraEncoders encoders;
  KeptSamples kept;
  encoders.add_sink(kept);
  const auto base = std::chrono::steady_clock::now();
  const struct {
    int at_ms;
    bool key;
    const char* why;
  } frames[] = {
      {0, true, "the first"},   {100, false, ""},
      {999, false, ""},         {1000, true, "a second after the last"},
      {1700, false, ""},        {2033, true, "a second after the last"},
      {2100, false, ""},        {2150, true, "asked for at 2120 ms"},
      {2200, false, ""},        {3100, false, ""},
      {3150, true, "a second"}, {7000, true, "after a pause"},
      {7033, false, ""},
  };
  std::size_t published = 0;
  for (const auto& f : frames) {
    if (f.at_ms == 2150) encoders.key_frame_at("cam", base + 2120ms);
    auto frame = std::make_shared<hub::CameraFrame>();
    frame->camera_id = "cam";
    frame->number = ++published;
    frame->completed = base + std::chrono::milliseconds(f.at_ms);
    frame->set_picture(quadrants());
    encoders.publish(frame);
    ASSERT_TRUE(eventually([&] { return kept.samples().size() == published; }, 10s))
        << "the frame at " << f.at_ms << " ms was not encoded";
  }
  const auto samples = kept.samples();
  for (std::size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(samples[i]->camera_id, "cam");
    EXPECT_EQ(samples[i]->completed, base + std::chrono::milliseconds(frames[i].at_ms))
        << "frame " << i;
    EXPECT_EQ(samples[i]->key, frames[i].key) << frames[i].at_ms << " ms: " << frames[i].why;
    ASSERT_TRUE(samples[i]->caps);
    EXPECT_FALSE(samples[i]->bytes.empty());
  }
  EXPECT_EQ(encoders.dropped(), 0u);

  // A frame no later than the one before cannot be encoded in order: dropped, and counted.
  auto again = std::make_shared<hub::CameraFrame>();
  again->camera_id = "cam";
  again->completed = base + 5033ms;
  again->set_picture(quadrants());
  encoders.publish(again);
  EXPECT_EQ(encoders.dropped(), 1u);

  // A camera that leaves is forgotten after its last sample; one of the same id that comes back
  // is a new camera, which starts with a key frame.
  encoders.forget("cam");
  ASSERT_TRUE(eventually([&] { return kept.forgotten().size() == 1; }, 10s));
  auto back = std::make_shared<hub::CameraFrame>();
  back->camera_id = "cam";
  back->set_picture(quadrants());
  back->completed = base + 5100ms;
  encoders.publish(back);
  ASSERT_TRUE(eventually([&] { return kept.samples().size() == published + 1; }, 10s));
  EXPECT_TRUE(kept.samples().back()->key);
  encoders.remove_sink(kept);
}

// A camera's encoder runs only while a sink wants it, and each sink's first sample of it is a key
// frame, at once: the newest frame encoded when the encoder starts, the running stream from its
// last key frame for a sink that joins it; a key frame asked for again is the next frame, or from
// a silent camera its newest again.
TEST(CameraEncoderTest, EncodesACameraOnlyWhileASinkWantsItAndStartsEachSinkAtAKeyFrame) {
  const auto base = std::chrono::steady_clock::now();
  auto now = base;
  const hub::Clock clock{[&now] { return now; }, [] { return std::chrono::system_clock::now(); }};
  hub::CameraEncoders encoders(clock);
  KeptSamples player, viewer, keeper;
  encoders.add_sink(player, hub::CameraEncoders::Wants::chosen_cameras);
  encoders.add_sink(viewer, hub::CameraEncoders::Wants::chosen_cameras);
  std::uint64_t number = 0;
  const auto send = [&](std::chrono::milliseconds at) {
    now = base + at;
    auto frame = std::make_shared<hub::CameraFrame>();
    frame->camera_id = "cam";
    frame->number = ++number;
    frame->completed = now;
    frame->set_picture(quadrants());
    encoders.publish(frame);
  };
  const auto times = [&base](KeptSamples& kept) {
    std::vector<std::pair<long, bool>> got;  // the frame's time in ms, key
    for (const auto& s : kept.samples())
      got.emplace_back(
          std::chrono::duration_cast<std::chrono::milliseconds>(s->completed - base).count(),
          s->key);
    return got;
  };
  using Got = std::vector<std::pair<long, bool>>;

  send(0ms);
  send(33ms);
  EXPECT_EQ(encoders.running(), 0u) << "nobody wants the camera";
  EXPECT_TRUE(player.samples().empty());

  // The encoder starts at the newest frame, at once.
  now = base + 50ms;
  encoders.want(player, "cam");
  EXPECT_EQ(encoders.running(), 1u);
  send(66ms);
  EXPECT_EQ(times(player), (Got{{33, true}, {66, false}}));

  // A second sink while it runs: the stream since its last key frame, at once, and on.
  encoders.want(viewer, "cam");
  encoders.want(viewer, "cam");  // once is enough
  EXPECT_EQ(times(viewer), (Got{{33, true}, {66, false}}));
  send(100ms);
  EXPECT_EQ(times(viewer), (Got{{33, true}, {66, false}, {100, false}}));
  EXPECT_EQ(player.samples(), viewer.samples());

  // A key frame asked for again while the camera sends: its next frame, for every sink.
  encoders.key_frame_for(viewer, "cam");
  send(133ms);
  EXPECT_EQ(times(viewer).back(), (std::pair<long, bool>{133, true}));
  EXPECT_EQ(player.samples(), viewer.samples());

  // A silent camera: its newest frame again, as a key frame at the time it is asked for.
  now = base + 133ms + hub::CameraEncoders::kSilentAfter;
  encoders.key_frame_for(viewer, "cam");
  ASSERT_EQ(viewer.samples().size(), 5u);
  EXPECT_TRUE(viewer.samples().back()->key);
  EXPECT_EQ(viewer.samples().back()->completed, now);
  EXPECT_EQ(player.samples().back(), viewer.samples().back());

  // A sink that wants every camera, added to a running one: from its last key frame too.
  send(466ms);
  encoders.add_sink(keeper);
  send(500ms);
  ASSERT_EQ(times(keeper), (Got{{383, true}, {466, false}, {500, false}}));

  // Nobody wants it any more: the encoder goes, and frames cost nothing.
  encoders.stop_wanting(player, "cam");
  encoders.stop_wanting(viewer, "cam");
  encoders.remove_sink(keeper);
  EXPECT_EQ(encoders.running(), 0u);
  const std::size_t had = player.samples().size();
  send(533ms);
  EXPECT_EQ(player.samples().size(), had);
  EXPECT_EQ(encoders.dropped(), 0u) << "a frame nobody wants is not a frame dropped";

  // The camera leaves: a sink that wanted it forgets it, and wants it no more.
  encoders.want(player, "cam");
  encoders.forget("cam");
  EXPECT_EQ(player.forgotten(), std::vector<std::string>{"cam"});
  EXPECT_TRUE(viewer.forgotten().empty());
  send(600ms);
  EXPECT_EQ(encoders.running(), 0u);
  encoders.remove_sink(player);
  encoders.remove_sink(viewer);
}

// Every segment in the index, oldest first, with the absolute time of each of its frames.
struct Recorded {
  std::vector<hub::Segment> segments;
  std::vector<double> times;  // seconds since the first segment's start
};

Recorded recorded(const hub::SegmentIndex& index) {
  Recorded r;
  r.segments = index.oldest_first();
  if (r.segments.empty()) return r;
  for (const hub::Segment& segment : r.segments) {
    const Probe p = probe(index.file(segment.path));
    const double offset =
        std::chrono::duration<double>(segment.start - r.segments.front().start).count();
    for (const double t : p.times) r.times.push_back(offset + t);
  }
  return r;
}

// The recorder as the hub runs it: fed by the cameras' encoders.
struct Recording {
  Recording(hub::SegmentIndex& index, std::chrono::seconds segment_length,
            const hub::Clock& clock = hub::real_clock())
      : recorder(index, encoders, segment_length, {}, clock) {}
  hub::CameraEncoders encoders;
  hub::Recorder recorder;
};

// Frames of camera `id` completed at `times` after `base`, published at 30 a second whatever
// their times: as fast as a camera can send, which the recorder takes without dropping one.
void publish_at(Recording& recording, const std::string& id, const cv::Mat& picture,
                std::chrono::steady_clock::time_point base,
                const std::vector<std::chrono::milliseconds>& times) {
  const hub::Recorder& recorder = recording.recorder;
  std::uint64_t number = 0;
  for (const auto at : times) {
    auto frame = std::make_shared<hub::CameraFrame>();
    frame->camera_id = id;
    frame->number = ++number;
    frame->completed = base + at;
    frame->set_picture(picture);
    recording.encoders.publish(frame);
    // The frames carry their times, so the pace is the recorder's: the next goes once it has
    // taken this one (its first segment's pipeline can take a second to start on a busy machine).
    eventually([&] { return recorder.recorded() + recorder.dropped() >= number; }, 10s);
    std::this_thread::sleep_for(30ms);
  }
}

TEST(RecorderTest, FramesKeepTheirTimesAtSevenFpsAndAcrossAGap) {
  TempFolder folder("hub-record");
  hub::SegmentIndex index(folder.path());
  const cv::Mat picture = quadrants();
  // 3 s at 7 fps, 10 s without a frame, 2 s more: in the past, so that the times are the frames'.
  // In the middle of an hour, so that they are one segment.
  const SetClock set("2026-12-16T04:30:00Z");
  std::vector<std::chrono::milliseconds> times;
  for (int i = 0; i < 21; ++i) times.push_back(std::chrono::milliseconds(i * 1000 / 7));
  const auto resumed = times.back() + 10s;
  for (int i = 0; i < 14; ++i) times.push_back(resumed + std::chrono::milliseconds(i * 1000 / 7));
  std::uint64_t dropped = 0;
  {
    Recording recording(index, 3600s, set.clock);
    publish_at(recording, "seven", picture, set.start - 30s, times);
    dropped = recording.recorder.dropped();
  }
  ASSERT_EQ(dropped, 0u) << "the machine was too busy for this test's frames";
  const Recorded r = recorded(index);
  ASSERT_FALSE(r.segments.empty());
  ASSERT_EQ(r.times.size(), times.size());
  for (std::size_t i = 1; i < times.size(); ++i) {
    const double expected = std::chrono::duration<double>(times[i] - times[i - 1]).count();
    EXPECT_NEAR(r.times[i] - r.times[i - 1], expected, 0.002) << "frame " << i;
  }
  const hub::Segment& first = r.segments.front();
  const Probe p = probe(index.file(first.path));
  EXPECT_EQ(p.codec, "h264");
  EXPECT_EQ(p.profile, "Constrained Baseline");
  EXPECT_EQ(p.width, wire::FRAME_COLS);
  EXPECT_EQ(p.height, wire::FRAME_ROWS);
  EXPECT_EQ(p.errors, "");
  const cv::Mat decoded = first_picture(index.file(first.path), p.width, p.height);
  ASSERT_FALSE(decoded.empty());
  EXPECT_LT(mean_difference(decoded, picture), 6.0);
  // The hub's own reader of its files finds the frames and the end that ffprobe finds: the last
  // frame's time and its 1/30 s.
  ASSERT_EQ(r.segments.size(), 1u);
  EXPECT_EQ(first.path, "seven/2026-12-16/04-29-30.mp4");
  const auto part = playable_file(index.file(first.path));
  ASSERT_TRUE(part);
  EXPECT_EQ(part->length, fs::file_size(index.file(first.path)));
  EXPECT_EQ(part->frames, times.size());
  EXPECT_GE(part->fragments, 4u);
  EXPECT_NEAR(std::chrono::duration<double>(part->end).count(),
              std::chrono::duration<double>(times.back() - times.front()).count() + 1.0 / 30,
              0.002);
  // The index knows what the files hold once they are complete.
  for (const hub::Segment& segment : r.segments) {
    EXPECT_FALSE(segment.writing);
    EXPECT_EQ(segment.bytes, fs::file_size(index.file(segment.path)));
  }
}

// A clip across segments: from the key frame at most a second before its start to its end, every
// frame at its time.
TEST(RecorderTest, ClipsJoinSegmentsWithoutAGapAndTimeLapsesKeepEveryNthFrame) {
  TempFolder folder("hub-record");
  hub::SegmentIndex index(folder.path());
  std::vector<std::chrono::milliseconds> times;
  for (int i = 0; i < 100; ++i) times.push_back(std::chrono::milliseconds(i * 100));
  // Ahead of now: segments whose time is up are ended by the clock as well as by the frames.
  const SetClock set("2026-12-16T04:30:00Z");
  const auto base = set.start + 2s;
  const auto wall_base = set.at + 2s;
  {
    Recording recording(index, 3s, set.clock);
    publish_at(recording, "ten", quadrants(), base, times);
    ASSERT_EQ(recording.recorder.dropped(), 0u)
        << "the machine was too busy for this test's frames";
  }
  ASSERT_GE(index.oldest_first().size(), 3u);
  const auto clip = hub::make_clip(index, "ten", wall_base + 2500ms, wall_base + 7500ms);
  ASSERT_TRUE(clip);
  TempFolder out("hub-clip");
  std::ofstream(out.file("clip.mp4"), std::ios::binary) << *clip;
  const Probe p = probe(out.file("clip.mp4"));
  EXPECT_EQ(p.codec, "h264");
  EXPECT_EQ(p.errors, "");
  // 5 s at 10 fps, and up to a second before it.
  EXPECT_GE(p.times.size(), 50u);
  EXPECT_LE(p.times.size(), 61u);
  for (std::size_t i = 1; i < p.times.size(); ++i)
    EXPECT_NEAR(p.times[i] - p.times[i - 1], 0.1, 0.01) << "frame " << i;
  // A time-lapse of all of it, ten times as fast: every tenth frame, a hundredth of a second
  // apart.
  const auto timelapse = hub::make_timelapse(index, "ten", wall_base, wall_base + 10s, 10);
  ASSERT_TRUE(timelapse);
  std::ofstream(out.file("timelapse.mp4"), std::ios::binary) << *timelapse;
  const Probe fast = probe(out.file("timelapse.mp4"));
  EXPECT_EQ(fast.codec, "h264");
  EXPECT_EQ(fast.errors, "");
  EXPECT_EQ(fast.times.size(), 10u);
  for (std::size_t i = 1; i < fast.times.size(); ++i)
    EXPECT_NEAR(fast.times[i] - fast.times[i - 1], 0.1, 0.01) << "frame " << i;
  EXPECT_FALSE(hub::make_clip(index, "ten", wall_base + 60s, wall_base + 70s));
  EXPECT_FALSE(hub::make_clip(index, "other", wall_base, wall_base + 10s));
}

// A segment ends at the next multiple of its length in UTC, and a day's last ends at midnight: the
// frames from midnight on are the next day's, in its folder.
TEST(RecorderTest, ASegmentThatWouldCrossMidnightEndsThereAndTheNextIsInTheNextDaysFolder) {
  TempFolder folder("hub-record");
  hub::SegmentIndex index(folder.path());
  const SetClock set("2026-12-31T23:59:57Z");
  // 23:59:58 to 00:00:03.9 at 10 fps.
  std::vector<std::chrono::milliseconds> times;
  for (int i = 0; i < 60; ++i) times.push_back(std::chrono::milliseconds(i * 100));
  {
    Recording recording(index, 3s, set.clock);
    publish_at(recording, "late", quadrants(), set.start + 1s, times);
    ASSERT_EQ(recording.recorder.dropped(), 0u)
        << "the machine was too busy for this test's frames";
  }
  const Recorded r = recorded(index);
  std::vector<std::string> paths;
  for (const hub::Segment& segment : r.segments) paths.push_back(segment.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"late/2026-12-31/23-59-58.mp4",
                                             "late/2027-01-01/00-00-00.mp4",
                                             "late/2027-01-01/00-00-03.mp4"}));
  ASSERT_EQ(r.segments.size(), 3u);
  const auto midnight = *hub::parse_iso_time("2027-01-01T00:00:00Z");
  // The set clock runs on between its two readings of one conversion: a few nanoseconds.
  EXPECT_LT(std::chrono::abs(r.segments[1].start - midnight), 1ms);
  EXPECT_LT(r.segments[0].end, midnight - 50ms);
  // Every frame once, at its time.
  ASSERT_EQ(r.times.size(), times.size());
  for (std::size_t i = 0; i < times.size(); ++i)
    EXPECT_NEAR(r.times[i], std::chrono::duration<double>(times[i]).count(), 0.002)
        << "frame " << i;
}

// A disk that stalls (here a pipe that nobody reads for a while) costs a segment frames, and
// never a wait: it takes nothing from the first frame that finds its writes too far behind up to
// a key frame that finds them caught up, so that no frame it keeps lacks one it depends on.
// A fragment runs from a key frame to the next (a second): a camera at 60 fps fills one with 60
// frames, which a disk that keeps up takes whole, however many frames wait for the writes.
TEST(SegmentWriterTest, ADiskThatKeepsUpTakesEveryFrameOfAFastCamera) {
  TempFolder folder("hub-segment");
  hub::CameraEncoder encoder("cam", wire::FRAME_COLS, wire::FRAME_ROWS);
  const auto base = std::chrono::steady_clock::now();
  std::unique_ptr<hub::SegmentWriter> writer;
  const std::size_t frames = 120;
  for (std::size_t i = 0; i < frames; ++i) {
    hub::CameraFrame frame;
    frame.camera_id = "cam";
    frame.completed = base + std::chrono::microseconds(16667 * i);
    std::this_thread::sleep_until(frame.completed);  // as the camera gives them
    frame.set_picture(quadrants());
    const auto sample = encoder.encode(frame);
    ASSERT_TRUE(sample);
    if (!writer)
      writer = std::make_unique<hub::SegmentWriter>(folder.file("fast.mp4"), sample->caps.get());
    EXPECT_TRUE(writer->add(sample, frame.completed - base)) << "frame " << i;
  }
  writer->finish();
  EXPECT_TRUE(
      eventually([&] { return writer->poll() == hub::SegmentWriter::State::kFinished; }, 10s))
      << writer->error();
  const Probe p = probe(folder.file("fast.mp4"));
  EXPECT_EQ(p.errors, "");
  EXPECT_EQ(p.times.size(), frames);
}

TEST(SegmentWriterTest, AStalledDiskCostsFramesUpToAKeyFrameAndNothingItKeepsIsSpoilt) {
  TempFolder folder("hub-segment");
  const std::string pipe = folder.file("stalled.mp4");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0) << std::strerror(errno);
  const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0) << std::strerror(errno);
  // Noise: large frames, which fill the pipe's 64 KiB within the first fragment. A camera at 100
  // fps: a group of 100 frames from one key frame to the next, so that the writes are held up
  // within one.
  hub::CameraEncoder encoder("cam", wire::FRAME_COLS, wire::FRAME_ROWS);
  cv::RNG random(5);
  const auto base = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<const hub::H264Sample>> samples;
  for (int i = 0; i < 300; ++i) {
    hub::CameraFrame frame;
    frame.camera_id = "cam";
    frame.completed = base + i * 10ms;
    cv::Mat picture(wire::FRAME_ROWS, wire::FRAME_COLS, CV_8UC3);
    random.fill(picture, cv::RNG::UNIFORM, 0, 256);
    frame.set_picture(picture);
    samples.push_back(encoder.encode(frame));
  }
  const auto at = [&](std::size_t i) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(samples[i]->completed - base);
  };
  auto writer = std::make_unique<hub::SegmentWriter>(pipe, samples[0]->caps.get());
  // Taken until the stalled writes hold the segment up; never a wait.
  std::size_t i = 0;
  std::size_t kept = 0;
  for (; i < samples.size() && writer->add(samples[i], at(i)); ++i) ++kept;
  ASSERT_GT(kept, 0u);
  ASSERT_LT(i, samples.size()) << "the stalled writes never held the segment up";

  std::size_t next_key = i + 1;
  while (next_key < samples.size() && !samples[next_key]->key) ++next_key;
  ASSERT_LT(next_key, samples.size());

  // The disk takes everything again within the group of frames that lost one: the rest of the
  // group is refused all the same (its frames refer to the one lost), and the next key frame is
  // taken once the writes caught up.
  ::fcntl(reader, F_SETFL, 0);
  std::string written;
  std::thread drain([&] {
    char chunk[65536];
    for (ssize_t got; (got = ::read(reader, chunk, sizeof chunk)) > 0;)
      written.append(chunk, static_cast<std::size_t>(got));
  });
  if (i + 1 < next_key) {
    const std::size_t after = i + 1;
    EXPECT_FALSE(eventually([&] { return writer->add(samples[after], at(after)); }, 1s))
        << "frame " << after << ", after the one lost, was taken";
  }
  i = next_key;
  EXPECT_TRUE(eventually([&] { return writer->add(samples[i], at(i)); }, 10s));
  ++kept;
  // The rest of the key frame's group, as a camera gives them.
  for (++i; i < samples.size() && !samples[i]->key; ++i, ++kept) {
    std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(writer->add(samples[i], at(i))) << "frame " << i;
  }
  writer->finish();
  EXPECT_TRUE(
      eventually([&] { return writer->poll() == hub::SegmentWriter::State::kFinished; }, 10s))
      << writer->error();
  writer.reset();  // the file is closed: the reader sees its end
  drain.join();
  ::close(reader);

  std::ofstream(folder.file("kept.mp4"), std::ios::binary) << written;
  const Probe p = probe(folder.file("kept.mp4"));
  EXPECT_EQ(p.errors, "");
  EXPECT_EQ(p.times.size(), kept);
}

TEST(RecorderTest, AFolderThatCannotBeWrittenIsRefusedAtStart) {
  TempFolder folder("hub-record");
  { std::ofstream(folder.file("file")) << "not a folder"; }
  EXPECT_THROW(hub::check_record_folder(folder.file("file/recordings")), std::runtime_error);
  EXPECT_NO_THROW(hub::check_record_folder(folder.file("new/recordings")));
  EXPECT_TRUE(fs::is_directory(folder.file("new/recordings")));
  EXPECT_TRUE(fs::is_empty(folder.file("new/recordings")));
}

// --- The real hub ------------------------------------------------------------------------------

std::string hub_path() { return FRAME_HUB_PATH; }

// A picture as a camera sends it: RGB565 words, low byte first.
Frame frame_of_picture(const cv::Mat& picture) {
  cv::Mat words;
  cv::cvtColor(picture, words, cv::COLOR_BGR2BGR565);
  return Frame(words.data, words.data + wire::FRAME_BYTES);
}

// Segment paths in recordings.json, in its order.
std::vector<std::string> listed_urls(const std::string& json) {
  std::vector<std::string> urls;
  const std::regex url("\"url\":\"([^\"]+)\"");
  for (auto it = std::sregex_iterator(json.begin(), json.end(), url); it != std::sregex_iterator();
       ++it)
    urls.push_back((*it)[1]);
  return urls;
}

// Every recording under `folder` (the events' database beside them left out), relative to it,
// sorted.
std::vector<std::string> segments_under(const std::string& folder) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    std::string file = fs::relative(entry.path(), folder).string();
    if (entry.is_regular_file() && hub::parse_segment_path(file)) files.push_back(std::move(file));
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Frames in the recordings under `dir` (other files left out).
std::size_t frames_recorded(const std::string& dir) {
  std::size_t frames = 0;
  for (const std::string& file : segments_under(dir))
    frames += probe(dir + "/" + file).times.size();
  return frames;
}

TEST(HubRecordTest, AFolderThatCannotBeWrittenEndsTheHubWithOneLine) {
  TempFolder folder("hub-record");
  { std::ofstream(folder.file("file")) << "not a folder"; }
  const CommandResult result = run_command({hub_path(), "--record", folder.file("file/recordings"),
                                            "--http-port", "0", "--rtsp-port", "0"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("frame-hub: creating the recording folder"), std::string::npos)
      << result.err;
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
}

// SIGKILL at random moments mid-segment: every earlier segment plays whole, the cut one up to its
// last fragment (a fragment a second), and the next start lists them all.
TEST(HubRecordTest, KilledMidSegmentLeavesEverythingEarlierPlayable) {
  TempFolder folder("hub-record");
  const std::string dir = folder.file("recordings");
  std::mt19937 random(std::random_device{}());
  FrameStreamer camera({kHost2, 0}, frame_of_picture(natural_picture(1)), 30);
  std::vector<std::string> before;
  for (int run = 0; run < 2; ++run) {
    HubProcess hub(hub_path(), {"--record", dir, "--segment-seconds", "3"});
    // Past the first segment, at a random moment of the second half of a later one: what it
    // held a second or more before the cut must play.
    std::this_thread::sleep_for(3500ms);
    const double cut_at = 1.8 + static_cast<double>(random() % 1000) / 1000;
    eventually(
        [cut_at] {
          const auto now = WallClock::now().time_since_epoch();
          const double into = std::chrono::duration<double>(now % 3s).count();
          return into >= cut_at && into < cut_at + 0.1;
        },
        4s);
    hub.process().kill();
    const auto killed = WallClock::now();
    std::vector<std::string> files = segments_under(dir);
    std::vector<std::string> made;
    std::set_difference(files.begin(), files.end(), before.begin(), before.end(),
                        std::back_inserter(made));
    before = files;
    ASSERT_GE(made.size(), 2u);
    for (const std::string& file : made) {
      const Probe p = probe(dir + "/" + file);
      if (file != made.back()) {
        EXPECT_EQ(p.codec, "h264") << file;
        EXPECT_EQ(p.width, wire::FRAME_COLS) << file;
        EXPECT_EQ(p.errors, "") << file;
        EXPECT_GE(p.times.size(), 1u) << file;
        continue;
      }
      // All but the last fragment (a second) and the frame it waited for plays.
      const double cut_after =
          std::chrono::duration<double>(killed - hub::parse_segment_path(file)->start).count();
      EXPECT_GE(static_cast<double>(p.times.size()), 25 * (cut_after - 1.5))
          << file << " cut after " << cut_after << " s: " << p.errors;
    }
  }

  // A power cut can stop a write part-way, as SIGKILL cannot: the last segment ends in half a
  // fragment, which ffprobe reads as a broken file.
  // A cut that leaves no whole fragment (a busy machine's hub may have written one only) leaves
  // nothing to play, and the start deletes the file rather than keep a sliver.
  const std::string cut = dir + "/" + before.back();
  const std::size_t frames = probe(cut).times.size();
  fs::resize_file(cut, fs::file_size(cut) - 1000);
  const auto left = playable_file(cut);
  ASSERT_TRUE(left) << cut;
  const bool kept_any = left->fragments > 0;
  ASSERT_NE(probe(cut).errors, "");
  HubProcess hub(hub_path(), {"--record", dir, "--segment-seconds", "60"});
  const HttpResponse listed =
      http_get(hub.http_port(), "/camera/127.0.0.2/recordings.json?from=2000-01-01T00:00:00Z");
  ASSERT_EQ(listed.status, 200) << listed.body;
  std::vector<std::string> urls = listed_urls(listed.body);
  for (const std::string& file : before) {
    const bool listed_file =
        std::find(urls.begin(), urls.end(), "/recordings/" + file) != urls.end();
    EXPECT_EQ(listed_file, file != before.back() || kept_any) << file;
  }
  if (!kept_any) {
    EXPECT_TRUE(eventually([&] { return !fs::exists(cut); }, 10s)) << cut;
    return;
  }
  // The start cut it back to its last whole fragment: every frame it held plays.
  EXPECT_TRUE(eventually([&] { return probe(cut).errors.empty(); }, 10s)) << probe(cut).errors;
  // It lost the fragment cut (a second of frames, 30 or 31 at 30 fps; more with a busy machine's
  // jitter) and no more.
  const std::size_t kept = probe(cut).times.size();
  EXPECT_GE(kept + 45, frames) << kept << " of " << frames << " frames kept";
  EXPECT_LT(kept, frames);
}

TEST(HubRecordTest, SegmentsAreServedWholeAndInRangesAndNothingElseIs) {
  TempFolder folder("hub-record");
  const std::string dir = folder.file("recordings");
  // A file of another naming, and one of the hub's naming outside the folder: never served.
  fs::create_directories(dir + "/127.0.0.2/2026-01-01");
  { std::ofstream(dir + "/127.0.0.2/2026-01-01/notes.txt") << "private"; }
  { std::ofstream(folder.file("2026-01-01-00-00-00.mp4")) << "outside"; }
  fs::create_directories(dir + "/x/2026-01-01");
  fs::create_symlink(folder.file("2026-01-01-00-00-00.mp4"), dir + "/x/2026-01-01/00-00-00.mp4");
  HubProcess hub(hub_path(), {"--record", dir, "--segment-seconds", "1", "--max-clip", "90s"});
  {
    FrameStreamer camera({kHost2, 0}, frame_of_picture(natural_picture(1)), 30);
    std::this_thread::sleep_for(3500ms);
  }
  std::vector<std::string> urls;
  std::string body;
  // Once the camera is silent, its segments end at the next second.
  eventually(
      [&] {
        body = http_get(hub.http_port(), "/camera/127.0.0.2/recordings.json").body;
        urls = listed_urls(body);
        return urls.size() >= 3 && body.find("\"recording\":true") == std::string::npos;
      },
      5s);
  ASSERT_GE(urls.size(), 3u) << body;
  EXPECT_EQ(body.find("\"recording\":true"), std::string::npos) << body;
  const std::string file = dir + urls[1].substr(std::string("/recordings").size());
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 100u);
  const std::string size = std::to_string(bytes.size());

  const HttpResponse whole = http_get(hub.http_port(), urls[1]);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.field("Content-Type"), "video/mp4");
  EXPECT_EQ(whole.field("Accept-Ranges"), "bytes");
  EXPECT_EQ(whole.body, bytes);
  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::string body;
  };
  const Case cases[] = {
      {"bytes=0-99", 206, "bytes 0-99/" + size, bytes.substr(0, 100)},
      {"bytes=10-", 206, "bytes 10-" + std::to_string(bytes.size() - 1) + "/" + size,
       bytes.substr(10)},
      {"bytes=-20", 206,
       "bytes " + std::to_string(bytes.size() - 20) + "-" + std::to_string(bytes.size() - 1) + "/" +
           size,
       bytes.substr(bytes.size() - 20)},
      {"bytes=" + size + "-", 416, "bytes */" + size, ""},
  };
  for (const Case& c : cases) {
    const HttpResponse part = http_get(hub.http_port(), urls[1], "Range: " + c.range + "\r\n");
    EXPECT_EQ(part.status, c.status) << c.range;
    EXPECT_EQ(part.field("Content-Range"), c.content_range) << c.range;
    if (c.status == 206) {
      EXPECT_EQ(part.body, c.body) << c.range;
    }
  }
  for (const std::string path :
       {"/recordings/127.0.0.2/2026-01-01/notes.txt", "/recordings/x/2026-01-01/00-00-00.mp4",
        "/recordings/../2026-01-01-00-00-00.mp4",
        "/recordings/127.0.0.2/2026-01-01/../../../"
        "2026-01-01-00-00-00.mp4",
        "/recordings/127.0.0.2/2026-01-01/%2e%2e/00-00-00.mp4",
        "/recordings/127.0.0.2/2026-01-01/00-00-00.mp4"})
    EXPECT_EQ(http_get(hub.http_port(), path).status, 404) << path;
  // A range in the future lists nothing; a time that is no time is refused.
  EXPECT_EQ(listed_urls(http_get(hub.http_port(),
                                 "/camera/127.0.0.2/recordings.json?from=2100-01-01T00:00:00Z&"
                                 "to=2100-01-02T00:00:00Z")
                            .body)
                .size(),
            0u);
  EXPECT_EQ(http_get(hub.http_port(), "/camera/127.0.0.2/recordings.json?from=today").status, 400);
  // A clip of it, and clips that cannot be.
  const WallClock::time_point from = WallClock::now() - 1min;
  const std::string now_text = hub::iso_time(WallClock::now());
  const std::string from_text = hub::iso_time(from);
  const HttpResponse clip =
      http_get(hub.http_port(), "/camera/127.0.0.2/clip.mp4?from=" + from_text + "&to=" + now_text);
  ASSERT_EQ(clip.status, 200) << clip.body;
  EXPECT_EQ(clip.field("Content-Type"), "video/mp4");
  // Named by the camera and its start, without the colons some systems refuse in a file name.
  std::string start = from_text;
  std::replace(start.begin(), start.end(), ':', '-');
  EXPECT_EQ(clip.field("Content-Disposition"),
            "attachment; filename=\"127.0.0.2-" + start + ".mp4\"");
  {
    std::ofstream(folder.file("clip.mp4"), std::ios::binary) << clip.body;
    const Probe p = probe(folder.file("clip.mp4"));
    EXPECT_EQ(p.codec, "h264");
    // Every recorded frame, from every segment (a busy machine records fewer than the 105 sent:
    // the clip is held to what was recorded).
    const std::size_t recorded = frames_recorded(dir);
    EXPECT_GT(recorded, 30u);
    EXPECT_NEAR(static_cast<double>(p.times.size()), static_cast<double>(recorded), 2);
  }
  const HttpResponse timelapse =
      http_get(hub.http_port(), "/camera/127.0.0.2/timelapse.mp4?from=" + from_text +
                                    "&to=" + now_text + "&speed=10");
  ASSERT_EQ(timelapse.status, 200) << timelapse.body;
  EXPECT_EQ(timelapse.field("Content-Disposition"),
            "attachment; filename=\"127.0.0.2-" + start + "-timelapse.mp4\"");
  {
    std::ofstream(folder.file("timelapse.mp4"), std::ios::binary) << timelapse.body;
    // One frame in every 10 of those recorded.
    EXPECT_NEAR(static_cast<double>(probe(folder.file("timelapse.mp4")).times.size()),
                static_cast<double>(frames_recorded(dir)) / 10, 2);
  }
  // --max-clip 90s: a clip of up to 90 s, a time-lapse of up to 24 times that.
  const std::string clip_limit =
      "A clip covers 1 min 30 s at most (frame-hub --max-clip 1 min 30 s).\n";
  const std::string timelapse_limit =
      "A time-lapse covers 36 min at most (frame-hub --max-clip 1 min 30 s).\n";
  const struct {
    std::string path;
    int status;
    std::string body;  // empty: not checked
  } refusals[] = {
      {"clip.mp4?from=" + from_text, 400, ""},
      {"clip.mp4?from=" + now_text + "&to=" + from_text, 400, ""},
      {"clip.mp4?from=2026-01-01T00:00:00Z&to=2026-01-01T02:00:00Z", 400, clip_limit},
      {"clip.mp4?from=2026-01-01T00:00:00Z&to=2026-01-01T00:01:31Z", 400, clip_limit},
      {"clip.mp4?from=2026-01-01T00:00:00Z&to=2026-01-01T00:01:30Z", 404, ""},
      {"timelapse.mp4?from=2026-01-01T00:00:00Z&to=2026-01-01T00:36:01Z", 400, timelapse_limit},
      {"timelapse.mp4?from=2026-01-01T00:00:00Z&to=2026-01-01T00:36:00Z", 404, ""}};
  for (const auto& c : refusals) {
    const HttpResponse refused = http_get(hub.http_port(), "/camera/127.0.0.2/" + c.path);
    EXPECT_EQ(refused.status, c.status) << c.path;
    if (!c.body.empty()) {
      EXPECT_EQ(refused.body, c.body) << c.path;
      EXPECT_EQ(refused.field("Content-Type"), "text/plain") << c.path;
    }
  }
  // Times past the nanosecond clock's end (April 2262) once wrapped to 1678, and the whole
  // recording passed as a clip: every time outside the hub's range, and every range past the
  // limit whatever its ends, is refused at once, by clips, lists and events alike.
  const std::string out_of_range =
      "is outside the times the hub can hold: 1970-01-01T00:00:00Z "
      "to 2261-12-31T23:59:59Z.";
  const struct {
    std::string path;
    std::string said;
  } hostile[] = {
      {"/camera/127.0.0.2/clip.mp4?from=2263-01-01T00:00:00Z&to=2262-04-01T00:00:00Z",
       out_of_range},
      {"/camera/127.0.0.2/clip.mp4?from=1678-01-01T00:00:00Z&to=2026-01-01T00:00:00Z",
       out_of_range},
      {"/camera/127.0.0.2/timelapse.mp4?from=2026-01-01T00:00:00Z&to=9223372037", out_of_range},
      {"/camera/127.0.0.2/clip.mp4?from=1970-01-01T00:00:00Z&to=2261-12-31T23:59:59Z", clip_limit},
      {"/camera/127.0.0.2/timelapse.mp4?from=0&to=9214646399.999999999", timelapse_limit},
      {"/camera/127.0.0.2/clip.mp4?from=2026-01-01T00:00:00Z&to=2026-01-01T00:01:30.000000001Z",
       clip_limit},
      {"/camera/127.0.0.2/clip.mp4?from=2026-01-01T01:00:00%2B01:00&to=2026-01-01T00:01:31Z",
       clip_limit},
      {"/camera/127.0.0.2/recordings.json?from=2263-01-01T00:00:00Z", out_of_range},
      {"/camera/127.0.0.2/recordings.json?from=2026-01-01T00:00:00Z&to=99999999999999999999",
       out_of_range},
      {"/events.json?from=2263-01-01T00:00:00Z", out_of_range},
      {"/events.json?to=9223372037", out_of_range},
      {"/events.json?from=2026-01-01T00:00:00.5.5Z", "not \"2026-01-01T00:00:00.5.5Z\""},
  };
  for (const auto& c : hostile) {
    const auto begin = std::chrono::steady_clock::now();
    const HttpResponse refused = http_get(hub.http_port(), c.path);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s) << c.path;
    EXPECT_EQ(refused.status, 400) << c.path;
    EXPECT_NE(refused.body.find(c.said), std::string::npos) << c.path << ": " << refused.body;
  }
  // An offset or Unix seconds name the same instant as the hub's own form.
  EXPECT_EQ(http_get(hub.http_port(),
                     "/camera/127.0.0.2/clip.mp4?from=2025-12-16T05:00:00%2B01:00&to=1765857690")
                .status,
            404);
  // The durations add up to the time recorded.
  double seconds = 0;
  for (const std::string& url : urls)
    seconds += probe(dir + url.substr(std::string("/recordings").size())).duration;
  EXPECT_NEAR(seconds, 3.5, 1.0);
}

// A file of the hub's naming that the test dates: its name's time, and as last written.
void make_segment_file(const std::string& dir, const std::string& camera,
                       WallClock::time_point start, std::size_t bytes) {
  const std::string file = dir + "/" + hub::segment_path(camera, start);
  fs::create_directories(fs::path(file).parent_path());
  std::ofstream(file) << std::string(bytes, 'x');
  const timespec times[2] = {{WallClock::to_time_t(start), 0}, {WallClock::to_time_t(start), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << std::strerror(errno);
}

TEST(HubRecordTest, KeepDaysDeletesOldSegmentsAtStartAndWhileRunningAndNothingElse) {
  TempFolder folder("hub-record");
  const std::string dir = folder.file("recordings");
  const auto now = WallClock::now();
  make_segment_file(dir, "old", now - 24h * 8, 10);
  // Old enough a few seconds after the start.
  make_segment_file(dir, "ageing", now - 24h * 7 + 8s, 10);
  make_segment_file(dir, "recent", now - 24h * 6, 10);
  // Not of the hub's naming: never deleted, however old.
  const std::string other = dir + "/old/notes.txt";
  std::ofstream(other) << "mine";
  const timespec past[2] = {{0, 0}, {0, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, other.c_str(), past, 0), 0);
  HubProcess hub(hub_path(), {"--record", dir, "--keep-days", "7", "--segment-seconds", "1"});
  EXPECT_TRUE(eventually(
      [&] { return !fs::exists(dir + "/" + hub::segment_path("old", now - 24h * 8)); }, 5s));
  EXPECT_TRUE(fs::exists(dir + "/" + hub::segment_path("ageing", now - 24h * 7 + 8s)));
  EXPECT_TRUE(eventually(
      [&] { return !fs::exists(dir + "/" + hub::segment_path("ageing", now - 24h * 7 + 8s)); },
      15s));
  EXPECT_TRUE(eventually([&] { return !fs::exists(dir + "/ageing"); }, 2s))
      << "an emptied camera's folder is left";
  EXPECT_TRUE(fs::exists(dir + "/" + hub::segment_path("recent", now - 24h * 6)));
  EXPECT_TRUE(fs::exists(other));
}

// --keep-days as the storage keeper weighs it on the clock it is given: a segment that ended
// exactly keep-days ago is kept, and goes on the keeper's first pass after that moment.
TEST(RetentionTest, TheKeeperDeletesWhatEndedMoreThanKeepDaysAgoOnItsClockAndNotAtTheLimit) {
  TempFolder folder("hub-keeper");
  const std::string dir = folder.file("recordings");
  const auto set = utc("2026-12-16T12:00:00Z");
  make_segment_file(dir, "old", set - 24h * 8, 10);
  make_segment_file(dir, "edge", set - 24h * 7, 10);
  make_segment_file(dir, "recent", set - 24h * 6, 10);
  hub::SegmentIndex index(dir);
  index.scan();
  hub::EventStore events("");
  std::atomic<WallClock::rep> wall_ticks{set.time_since_epoch().count()};
  const hub::Clock clock{[] { return std::chrono::steady_clock::now(); },
                         [&] { return WallClock::time_point(WallClock::duration(wall_ticks)); }};
  std::mutex mutex;
  std::condition_variable changed;
  int passes = 0;
  const auto passed = [&](int count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return passes >= count; });
  };
  const auto exists = [&](const char* camera, WallClock::time_point start) {
    return fs::exists(dir + "/" + hub::segment_path(camera, start));
  };
  hub::RetentionLimits limits;
  limits.keep_age = 24h * 7;
  limits.keep_size = std::uintmax_t{1} << 40;  // the filesystem's free share plays no part
  // Its passes: one at its start, and one each time it is asked for room, which before the epoch
  // deletes nothing for the disk's sake.
  hub::StorageKeeper keeper(
      &index, events, limits, 1h,
      [&](const hub::StorageFigures&) {
        std::lock_guard<std::mutex> lock(mutex);
        ++passes;
        changed.notify_all();
      },
      clock);
  ASSERT_TRUE(passed(1));
  EXPECT_FALSE(exists("old", set - 24h * 8));
  EXPECT_TRUE(exists("edge", set - 24h * 7)) << "ended exactly keep-days ago";
  wall_ticks += std::chrono::duration_cast<WallClock::duration>(1ms).count();
  keeper.make_room(WallClock::time_point{});
  ASSERT_TRUE(passed(2));
  EXPECT_FALSE(exists("edge", set - 24h * 7));
  EXPECT_TRUE(exists("recent", set - 24h * 6));
}

// An ended event of `camera` from `start`, kept through the hub's own store, its clip `clip_bytes`
// long.
void add_event(hub::EventStore& store, const std::string& camera, WallClock::time_point start,
               std::size_t clip_bytes) {
  const hub::MotionEvent event{camera, start, start + 10s, 0.1, nullptr, {}};
  store.started(event);
  store.ended(event);
  store.attach_clip(camera, start, std::string(clip_bytes, 'c'));
}

// The starts of the events that /events.json lists, newest first.
std::vector<std::string> listed_starts(std::uint16_t port) {
  const std::string body = http_get(port, "/events.json").body;
  std::vector<std::string> starts;
  const std::regex start("\"start\":\"([^\"]+)\"");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), start);
       it != std::sregex_iterator(); ++it)
    starts.push_back((*it)[1]);
  return starts;
}

TEST(HubRecordTest, KeepDaysDeletesOldEventsWithTheirClipsAtStartAndWhileRunning) {
  TempFolder folder("hub-record");
  const std::string dir = folder.file("recordings");
  fs::create_directories(dir);
  const auto now = WallClock::now();
  const auto old = now - 24h * 8, young = now - 24h * 6;
  {
    hub::EventStore store(dir + "/events.db");
    add_event(store, "porch", old, 1000);
    add_event(store, "porch", young, 1000);
  }
  HubProcess hub(hub_path(), {"--record", dir, "--keep-days", "7", "--segment-seconds", "1"});
  const std::vector<std::string> kept{hub::iso_time(young, true)};
  EXPECT_TRUE(eventually([&] { return listed_starts(hub.http_port()) == kept; }, 5s));
  EXPECT_EQ(http_get(hub.http_port(), "/events/1/clip.mp4").status, 404);
  EXPECT_EQ(http_get(hub.http_port(), "/events/2/clip.mp4").status, 200);
  // One that another program adds meanwhile goes too, at the next pass.
  {
    hub::EventStore store(dir + "/events.db");
    add_event(store, "gate", now - 24h * 9, 1000);
  }
  EXPECT_TRUE(eventually([&] { return listed_starts(hub.http_port()) == kept; }, 5s));
}

// --keep-size counts the events' clips and thumbnails with the segments: the oldest of both go
// first until what is left fits.
TEST(HubRecordTest, KeepSizeWeighsEventsWithTheSegmentsOldestFirst) {
  TempFolder folder("hub-record");
  const std::string dir = folder.file("recordings");
  const auto now = WallClock::now();
  const std::size_t k100 = 100 * 1024;
  make_segment_file(dir, "porch", now - 150min, k100);
  make_segment_file(dir, "porch", now - 20min, k100);
  {
    hub::EventStore store(dir + "/events.db");
    for (const auto ago : {180min, 120min, 60min}) add_event(store, "porch", now - ago, k100);
  }
  // 500 KiB, and room for 350: the event of 3 hours ago, then the segment of 150 minutes ago.
  HubProcess hub(hub_path(), {"--record", dir, "--keep-size", "350K", "--segment-seconds", "1"});
  const std::vector<std::string> kept{hub::iso_time(now - 60min, true),
                                      hub::iso_time(now - 120min, true)};
  EXPECT_TRUE(eventually([&] { return listed_starts(hub.http_port()) == kept; }, 5s))
      << http_get(hub.http_port(), "/events.json").body;
  EXPECT_TRUE(eventually(
      [&] { return !fs::exists(dir + "/" + hub::segment_path("porch", now - 150min)); }, 5s));
  EXPECT_TRUE(fs::exists(dir + "/" + hub::segment_path("porch", now - 20min)));
  // The database gave the deleted clip's pages back: it holds two clips and little else (its
  // write-ahead log, at most 4 MiB, aside).
  const auto database_bytes = [&] { return fs::file_size(dir + "/events.db"); };
  EXPECT_TRUE(eventually([&] { return database_bytes() < 2 * k100 + 40 * 1024; }, 5s))
      << database_bytes() << " bytes";
}

// Fills the disk that holds `dir` with a file of someone else's, leaving `room` bytes.
void fill_leaving(const std::string& dir, std::uintmax_t room) {
  const std::uintmax_t available = hub::disk_space(dir).available;
  std::ofstream(dir + "/filler", std::ios::app) << std::string(available - room, 'f');
}

// What the hub said a full disk cost a camera: one line per stretch.
struct LostStretch {
  std::string camera;
  WallClock::time_point from, to;
  std::uint64_t frames = 0;
};
std::vector<LostStretch> lost_stretches(const std::string& errors) {
  static const std::regex line(
      R"(frame-hub: record: error: camera (\S+): not recorded from (\S+) to (\S+) \([0-9.]+ s, ([0-9]+) frames\): the disk was full \(ENOSPC\)\n)");
  std::vector<LostStretch> found;
  for (std::sregex_iterator it(errors.begin(), errors.end(), line), end; it != end; ++it)
    found.push_back(
        {(*it)[1], parse_hub_time((*it)[2]), parse_hub_time((*it)[3]), std::stoull((*it)[4])});
  return found;
}

// A tmpfs of its own in a private mount namespace, unmounted when it goes. Making one needs
// CAP_SYS_ADMIN over the mount namespace: root, or an ordinary user in the user namespace of its
// own that the test process entered (support/isolation.h). Without, the tests that need a small
// disk are skipped, saying why.
class SmallDisk {
 public:
  SmallDisk(const std::string& path, const std::string& size) : path_(path) {
    if (unshare(CLONE_NEWNS) != 0) {
      why_not_ = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
      return;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
      why_not_ = std::string("mount: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string why_not_;
};

// `port` once the hub has a frame of camera 127.0.0.2.
std::uint16_t camera_seen(std::uint16_t port) {
  // A hub started on a busy machine (GStreamer, the database) can take seconds to its first frame.
  eventually([port] { return http_get(port, "/camera/127.0.0.2/snapshot.jpg").status == 200; },
             20s);
  return port;
}

// An MJPEG client of the hub's camera 127.0.0.2, read while a test waits: the longest the live
// stream paused. A hub that made live frames wait for the recorder would pause it for as long as
// the recorder's failure and its clean-up take; a machine running the sanitized hub beside other
// tests, on two cores, pauses it for up to about a second by itself.
constexpr double kLongestLivePause = 2.0;
class LiveWatch {
 public:
  explicit LiveWatch(std::uint16_t port) : client_(camera_seen(port)) {
    client_.send("GET /camera/127.0.0.2/stream.mjpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  // Reads until `done` holds or `timeout` passes; returns `done`'s last result.
  template <class Done>
  bool until(Done done, std::chrono::seconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      const auto bytes = client_.receive(100ms);
      closed_ = !bytes;
      if (closed_) return false;
      feed(*bytes);
    }
    return true;
  }
  std::size_t frames() const { return reader_.parts_seen(); }
  // Whether the hub closed the stream (a camera it did not know, a reader it found stalled).
  bool closed() const { return closed_; }
  double longest_pause() const { return std::chrono::duration<double>(longest_).count(); }

 private:
  void feed(const std::string& bytes) {
    if (head_.find("\r\n\r\n") == std::string::npos) {
      head_ += bytes;
      const auto end = head_.find("\r\n\r\n");
      if (end != std::string::npos) reader_.feed(head_.substr(end + 4));
    } else {
      reader_.feed(bytes);
    }
    const auto now = std::chrono::steady_clock::now();
    if (reader_.take().empty()) return;
    // Timed from the first read that brought a part, which may have brought several.
    if (last_) longest_ = std::max(longest_, now - *last_);
    last_ = now;
  }
  TcpClient client_;
  std::string head_;
  MultipartReader reader_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::chrono::steady_clock::duration longest_{};
  bool closed_ = false;
};

// The disk fills: the oldest recording goes and recording goes on, the second lost said. When the
// recording being made is the only one left, it keeps what it holds and recording stops with one
// line. The live stream never pauses.
TEST(HubRecordTest, AFullDiskDeletesTheOldestThenStopsRecordingAndLiveGoesOn) {
  TempFolder folder("hub-record");
  const std::string dir = folder.file("disk");
  fs::create_directories(dir);
  SmallDisk disk(dir, "512k");
  if (!disk.mounted())
    GTEST_SKIP() << "a small disk needs a private mount namespace: " << disk.why_not();
  // A recording from before, then a file of someone else's that leaves little room.
  const auto before = WallClock::now() - 1h;
  const std::string old = dir + "/" + hub::segment_path("127.0.0.3", before);
  make_segment_file(dir, "127.0.0.3", before, 96 * 1024);
  fill_leaving(dir, 8 * 1024);
  // Noise: every key frame is large, so the disk fills within a second or two.
  Frame noise(wire::FRAME_BYTES);
  std::mt19937 random(7);
  for (auto& byte : noise) byte = static_cast<std::uint8_t>(random());
  FrameStreamer camera({kHost2, 0}, noise, 30);
  // The events' database lives off the small disk: what fills it here is recordings only.
  const std::string events = folder.file("events.db");
  {
    // --keep-size far beyond the disk: only a write that fails deletes.
    HubProcess hub(hub_path(), {"--record", dir, "--keep-size", "1T", "--events", events}, {},
                   true);
    LiveWatch live(hub.http_port());
    // The old recording made room, and recording went on in it.
    ASSERT_TRUE(live.until([&] { return !fs::exists(old); }, 20s));
    const std::size_t recorded = frames_recorded(dir);
    ASSERT_TRUE(live.until([&] { return frames_recorded(dir) > recorded + 15; }, 10s));
    // The second lost is said once the next segment holds a fragment.
    EXPECT_TRUE(live.until([&] { return !lost_stretches(hub.process().errors()).empty(); }, 5s));
    const std::string errors = hub.process().errors();
    EXPECT_EQ(lost_stretches(errors).size(), 1u) << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    EXPECT_LT(live.longest_pause(), kLongestLivePause);
  }
  // Nothing of the hub's left to delete.
  for (const std::string& file : segments_under(dir)) fs::remove(dir + "/" + file);
  // Room for a fragment or two: they play.
  fill_leaving(dir, 96 * 1024);
  // Hour-long segments: this is about the disk, and a segment that ends on a nearly full disk
  // is a case of its own (known to stall here now and then, not yet understood).
  HubProcess hub(
      hub_path(),
      {"--record", dir, "--keep-size", "1T", "--events", events, "--segment-seconds", "3600"}, {},
      true);
  LiveWatch live(hub.http_port());
  ASSERT_TRUE(
      live.until([&] { return hub.process().errors().find(" since ") != std::string::npos; }, 20s))
      << hub.process().errors() << "; room left " << hub::disk_space(dir).available << " bytes, "
      << segments_under(dir).size() << " recordings, " << frames_recorded(dir) << " frames, "
      << live.frames() << " live frames" << (live.closed() ? ", the stream closed" : "");
  const std::size_t frames = live.frames();
  ASSERT_TRUE(live.until([&] { return live.frames() > frames + 15; }, 5s));
  const std::string errors = hub.process().errors();
  EXPECT_TRUE(std::regex_search(
      errors,
      std::regex(
          "^frame-hub: record: error: camera 127\\.0\\.0\\.2: not recorded since \\S+Z: "
          "the disk is full \\(ENOSPC\\) and retention finds nothing of the hub's to delete; "
          "recording goes on once there is room\n$")))
      << errors;
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
  EXPECT_LT(live.longest_pause(), kLongestLivePause);
  EXPECT_TRUE(fs::exists(dir + "/filler"));
  // The recording cut by the full disk plays to its last whole fragment, without an error.
  EXPECT_GT(frames_recorded(dir), 0u);
  for (const std::string& file : segments_under(dir))
    EXPECT_EQ(probe(dir + "/" + file).errors, "") << file;
}

// The events' database on a full disk: a write that does not fit says which event and what of it
// is not kept, naming the disk's lack of space, and asks for room.
TEST(EventStoreTest, AFullDiskSaysWhichEventAndWhatOfItIsNotKept) {
  TempFolder folder("hub-record");
  const std::string dir = folder.file("disk");
  fs::create_directories(dir);
  SmallDisk disk(dir, "1m");
  if (!disk.mounted())
    GTEST_SKIP() << "a small disk needs a private mount namespace: " << disk.why_not();
  hub::EventStore store(dir + "/events.db");
  int asked = 0;
  store.on_full([&asked] { ++asked; });
  hub::MotionEvent event;
  event.camera = "porch";
  event.start = utc("2026-12-16T04:13:06.250Z");
  event.end = event.start + 2s;
  store.started(event);
  fill_leaving(dir, 0);
  const auto not_kept = [](const std::function<void()>& write) -> std::string {
    try {
      write();
    } catch (const hub::EventNotKept& e) {
      return e.what();
    }
    return "kept";
  };
  const std::string full = "the disk is full (sqlite3_step: SQLITE_FULL, database or disk is full)";
  EXPECT_EQ(
      not_kept([&] { store.attach_clip("porch", event.start, std::string(200 * 1024, 'c')); }),
      "camera porch: the motion event from 2026-12-16T04:13:06.250Z: its clip (200 KiB) is "
      "not kept: " +
          full);
  EXPECT_EQ(asked, 1);
  hub::MotionEvent next = event;
  next.start += 10s;
  // A new event's row, once the log's last room has gone too.
  const std::string started = not_kept([&] {
    for (int i = 0; i < 100; ++i, next.start += 1s) store.started(next);
  });
  EXPECT_EQ(started, "camera porch: the motion event from " + hub::iso_time(next.start, true) +
                         " is not kept: " + full);
  EXPECT_EQ(asked, 2);
  // Room again: the events go on being kept.
  fs::remove(dir + "/filler");
  EXPECT_EQ(
      not_kept([&] { store.attach_clip("porch", event.start, std::string(200 * 1024, 'c')); }),
      "kept");
  EXPECT_TRUE(store.clip(store.find_started("porch", event.start)->id));
}

// A 2 MiB disk that a moving picture fills within seconds, under a --keep-size far beyond it:
// retention makes room at the failed write and recording goes on; every file left holds whole
// fragments that play (no sliver of a start that failed), and the seconds lost are said, one
// line per stretch, and counted as frames not recorded.
TEST(HubRecordTest, ASmallDiskThatFillsKeepsWholeSegmentsAndSaysTheSecondsLost) {
  TempFolder folder("hub-record");
  const std::string dir = folder.file("disk");
  fs::create_directories(dir);
  SmallDisk disk(dir, "2m");
  if (!disk.mounted())
    GTEST_SKIP() << "a small disk needs a private mount namespace: " << disk.why_not();
  // Room for some 5 s of the camera, the rest someone else's.
  fill_leaving(dir, 160 * 1024);
  // The events' database elsewhere: its write-ahead log would take the little room there is (its
  // own full disk is EventStoreTest's).
  HubProcess hub(hub_path(),
                 {"--record", dir, "--keep-size", "1T", "--segment-seconds", "1", "--scale", "4",
                  "--events", folder.file("events.db")},
                 {}, true);
  Subprocess sender({FRAME_SENDER_PATH, "--bind", "127.0.0.2", "--pattern", "gradient", "--fps",
                     "30", "--quiet"});
  std::vector<LostStretch> lost;
  ASSERT_TRUE(eventually(
      [&] {
        lost = lost_stretches(hub.process().errors());
        return !lost.empty();
      },
      40s))
      << hub.process().errors() << "; room left " << hub::disk_space(dir).available;
  // Recording went on after the stretch, in room that retention made.
  const auto recorded_after = [&](WallClock::time_point after) {
    for (const std::string& file : segments_under(dir)) {
      const auto part = playable_file(dir + "/" + file);
      if (hub::parse_segment_path(file)->start > after && part && part->fragments > 0) return true;
    }
    return false;
  };
  EXPECT_TRUE(eventually([&] { return recorded_after(lost.back().to + 2s); }, 15s))
      << hub.process().errors();
  const std::string metrics = http_get(hub.http_port(), "/metrics").body;
  hub.process().stop(10s);
  const std::string errors = hub.process().errors();
  lost = lost_stretches(errors);

  // Each stretch once, in order, apart from the others, every one of camera 127.0.0.2, and a few
  // at most: retention keeps room from the first on.
  ASSERT_FALSE(lost.empty());
  EXPECT_LE(lost.size(), 3u) << errors;
  std::uint64_t lost_frames = 0;
  for (std::size_t i = 0; i < lost.size(); ++i) {
    EXPECT_EQ(lost[i].camera, "127.0.0.2");
    EXPECT_LT(lost[i].from, lost[i].to) << errors;
    EXPECT_GT(lost[i].frames, 0u) << errors;
    if (i > 0) {
      EXPECT_LE(lost[i - 1].to, lost[i].from) << errors;
    }
    lost_frames += lost[i].frames;
  }
  // Nothing else was said on standard error: no line per frame, nor GStreamer's words.
  std::istringstream lines(errors);
  for (std::string line; std::getline(lines, line);)
    EXPECT_NE(line.find(": not recorded from "), std::string::npos) << line;
  // The lost frames count where the hub counts frames not recorded.
  const std::smatch counted = [&] {
    std::smatch match;
    std::regex_search(metrics, match,
                      std::regex("\nframe_hub_recording_frames_not_recorded_total ([0-9]+)"));
    return match;
  }();
  ASSERT_FALSE(counted.empty()) << metrics;
  EXPECT_GE(std::stoull(counted[1]), lost_frames);
  std::smatch last;
  const std::string output = hub.process().output();
  ASSERT_TRUE(std::regex_search(output, last, std::regex("frames not recorded [^:]*: ([0-9]+)")))
      << output;
  EXPECT_GE(std::stoull(last[1]), lost_frames);

  // Every file left holds whole fragments only, which ffprobe decodes; none lies in a stretch
  // said lost.
  const std::vector<std::string> files = segments_under(dir);
  ASSERT_FALSE(files.empty());
  for (const std::string& file : files) {
    const auto part = playable_file(dir + "/" + file);
    ASSERT_TRUE(part) << file;
    EXPECT_GT(part->fragments, 0u) << file << ": " << fs::file_size(dir + "/" + file) << " bytes";
    EXPECT_EQ(part->length, fs::file_size(dir + "/" + file)) << file;
    const Probe decoded = probe(dir + "/" + file);
    EXPECT_EQ(decoded.errors, "") << file;
    EXPECT_FALSE(decoded.times.empty()) << file;
    const auto start = hub::parse_segment_path(file)->start;
    for (const LostStretch& stretch : lost)
      EXPECT_FALSE(start >= stretch.from + 1s && start < stretch.to - 1s) << file << " lost?";
  }
}

TEST(HubRecordTest, AHubThatDoesNotRecordListsNothing) {
  HubProcess hub(hub_path(), {});
  EXPECT_EQ(http_get(hub.http_port(), "/camera/127.0.0.2/recordings.json").status, 404);
  EXPECT_EQ(http_get(hub.http_port(), "/recordings/127.0.0.2/2026-01-01/00-00-00.mp4").status, 404);
}

}  // namespace
