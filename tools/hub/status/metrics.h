// The hub's own counters for /metrics (bytes sent to clients, encoding times), and the page
// itself in Prometheus' text format. The counters are safe from any thread; the text is pure, so
// that its form is tested without a hub.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "hub/intake/camera_registry.h"
#include "hub/status/cameras_json.h"

namespace hub {

// What the hub keeps on disk, as its storage keeper last found it.
struct StorageFigures {
  bool recording = false;             // --record: the two figures below are known
  std::uintmax_t recorded_bytes = 0;  // the segments', those being written included
  std::uintmax_t free_bytes = 0;      // of the recording folder's filesystem, for an ordinary user
  bool events_on_disk = false;        // the events are in a database file: event_bytes is known
  std::uintmax_t event_bytes = 0;  // the events' thumbnails and clips, as --keep-size counts them
};

class HubMetrics {
 public:
  // The upper bounds of the encoding time histogram's buckets, in seconds (+Inf besides).
  static constexpr std::array<double, 9> kEncodeBuckets{0.0001, 0.00025, 0.0005, 0.001, 0.0025,
                                                        0.005,  0.01,    0.025,  0.1};

  struct Histogram {
    std::array<std::uint64_t, kEncodeBuckets.size()> buckets{};  // not cumulative
    std::uint64_t count = 0;
    double sum = 0;
  };
  struct Snapshot {
    double uptime_seconds = 0;
    // By camera, then by client kind ("mjpeg", "live").
    std::map<std::string, std::map<std::string, std::uint64_t>> bytes_sent;
    std::map<std::string, Histogram> encode_seconds;  // by form ("jpeg", "png", "live")
    // By camera: the encoded video kept in memory for the events' clips.
    std::map<std::string, std::size_t> pre_roll_bytes;
    // By camera: the motion events started since it joined.
    std::map<std::string, std::uint64_t> events;
    StorageFigures storage;
    // With --record: the frames not recorded since the hub started.
    std::optional<std::uint64_t> frames_not_recorded;
  };

  HubMetrics() : started_(std::chrono::steady_clock::now()) {}

  void add_bytes_sent(const std::string& camera, const char* kind, std::size_t bytes);
  void observe_encode(const char* form, std::chrono::steady_clock::duration took);
  // A camera that left the hub's table: its counters go with it.
  void forget(const std::string& camera);
  // Where snapshot() reads the pre-roll's bytes; set before the web server starts.
  void pre_roll_from(std::function<std::map<std::string, std::size_t>()> source) {
    pre_roll_source_ = std::move(source);
  }
  // Where snapshot() reads the recorder's frames not recorded; empty: the hub does not record (or
  // no longer). Safe from any thread: snapshot() calls it under the counters' lock.
  void frames_not_recorded_from(std::function<std::uint64_t()> source);
  // A motion event of the camera started.
  void count_event(const std::string& camera);
  // What the storage keeper found on its latest pass.
  void storage_found(const StorageFigures& figures);

  Snapshot snapshot() const;

 private:
  const std::chrono::steady_clock::time_point started_;
  mutable std::mutex mutex_;
  Snapshot counts_;
  std::function<std::map<std::string, std::size_t>()> pre_roll_source_;
  std::function<std::uint64_t()> not_recorded_source_;  // guarded by mutex_
};

// The body of /metrics (Prometheus' text format 0.0.4): for each camera (label `camera`) its
// frames, broken frames, datagrams, kernel drops, fps, whether it is live, its clients by kind,
// the bytes sent to them, its pre-roll and its motion events; for the hub its uptime, cameras
// evicted, senders refused, the encoding time histograms by form, and what it keeps on disk
// (where it records, and where its events are in a file).
std::string metrics_text(const RegistryHealth& health,
                         const std::map<std::string, ClientCounts>& clients,
                         const HubMetrics::Snapshot& hub);

// A label value as the text format writes it: backslash, double quote and line feed escaped.
std::string metrics_label_value(const std::string& value);

}  // namespace hub
