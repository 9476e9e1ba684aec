/*
 * Counts what the hub does under one mutex and renders it, with the registry's health and the
 * client counts, as Prometheus text. The counting methods change counts_; snapshot() copies it and
 * fills in the uptime and the figures pulled from two source functions. metrics_text() works on
 * its arguments alone and takes no lock: it opens each family through Page, whose callback writes
 * the samples. Families by camera follow health.cameras, so what was counted for a camera absent
 * from that list is not shown.
 */
#include "hub/status/metrics.h"

#include <charconv>
#include <cstdio>
#include <functional>

namespace hub {
namespace {

// A number as the text format takes it: the shortest text that reads back as the same value.
std::string number(double value) {
  char text[32];
  // to_chars writes no terminating zero, so the string is built from the range up to its end. The
  // shortest form of a double takes at most 24 characters, which fit in 32.
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

// Whole counts keep all their digits here, without a detour through double. A plain int converts
// equally well to both overloads and would not compile, so it needs a conversion first.
std::string number(std::uint64_t value) { return std::to_string(value); }

// A bucket's bound as people write it: "0.0005", not "5e-04".
std::string bound(double value) {
  char text[32];
  // %g turns to an exponent only below 0.0001, which is the smallest bucket bound and still prints
  // plainly. A smaller bound, such as 0.00005, would come out as 5e-05.
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// Collects the text in call order. The format wants a family's samples together under its header,
// so samples belong inside the callback given to family().
class Page {
 public:
  // One metric family: its HELP and TYPE lines, then `samples` adds its samples.
  void family(const char* name, const char* type, const char* help,
              const std::function<void()>& samples) {
    // The help goes in unescaped, so it must hold no line feed or backslash.
    text_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    samples();
  }
  void sample(const std::string& name, const std::string& labels, const std::string& value) {
    text_ += name;
    // Labels come ready made, as name="value" pairs joined by commas with the values already
    // escaped; an empty string leaves the braces out.
    if (!labels.empty()) text_ += "{" + labels + "}";
    text_ += " " + value + "\n";
  }
  // Moves the text out, so it is the last call on a page.
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

std::string label(const char* name, const std::string& value) {
  return std::string(name) + "=\"" + metrics_label_value(value) + "\"";
}

// The values of the kind label for client counts; each needs its branch in clients_of().
const char* const kKinds[] = {"mjpeg", "live", "rtsp", "webrtc"};

// Whatever is not one of the first three kinds gets the webrtc count, so a kind added to kKinds
// without a branch here would repeat that figure.
int clients_of(const ClientCounts& counts, const std::string& kind) {
  return kind == "mjpeg"  ? counts.mjpeg
         : kind == "live" ? counts.live
         : kind == "rtsp" ? counts.rtsp
                          : counts.webrtc;
}

}  // namespace

void HubMetrics::add_bytes_sent(const std::string& camera, const char* kind, std::size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Both lookups create a missing entry at 0, so cameras and kinds need no registering. A call
  // that comes after forget() starts the camera's entry again from 0.
  counts_.bytes_sent[camera][kind] += bytes;
}

void HubMetrics::observe_encode(const char* form, std::chrono::steady_clock::duration took) {
  // Converted before the lock is taken, to hold it only for the counting.
  const double seconds = std::chrono::duration<double>(took).count();
  std::lock_guard<std::mutex> lock(mutex_);
  Histogram& histogram = counts_.encode_seconds[form];
  ++histogram.count;
  histogram.sum += seconds;
  // Only the first bucket whose bound is not below the time is raised: 0.0007 s goes to index 3,
  // bound 0.001. A time of 0.2 s is over the last bound and enters no bucket, only count and sum,
  // from which metrics_text() writes the +Inf bucket.
  for (std::size_t i = 0; i < kEncodeBuckets.size(); ++i)
    if (seconds <= kEncodeBuckets[i]) {
      ++histogram.buckets[i];
      break;
    }
}

void HubMetrics::count_event(const std::string& camera) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++counts_.events[camera];
}

void HubMetrics::storage_found(const StorageFigures& figures) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces the figures as a whole: they describe one pass and do not add up over passes.
  counts_.storage = figures;
}

void HubMetrics::forget(const std::string& camera) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Encoding times are kept by form, not by camera, so they stay.
  counts_.bytes_sent.erase(camera);
  counts_.events.erase(camera);
}

void HubMetrics::frames_not_recorded_from(std::function<std::uint64_t()> source) {
  std::lock_guard<std::mutex> lock(mutex_);
  // As snapshot() calls the source under this same mutex, no call to the old source is still
  // running once this returns. The owner can then pass an empty function and take down what the
  // old one read.
  not_recorded_source_ = std::move(source);
}

HubMetrics::Snapshot HubMetrics::snapshot() const {
  Snapshot copy;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Uptime, pre-roll and frames not recorded stay at their defaults in counts_; only the copy
    // gets them.
    copy = counts_;
    // The source must not call back into this object, since the mutex is not recursive. With no
    // source the optional stays empty, and metrics_text() leaves the family out.
    if (not_recorded_source_) copy.frames_not_recorded = not_recorded_source_();
  }
  // Called after the lock is released, so the time this source takes holds up none of the counting
  // methods.
  if (pre_roll_source_) copy.pre_roll_bytes = pre_roll_source_();
  copy.uptime_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  return copy;
}

std::string metrics_label_value(const std::string& value) {
  std::string escaped;
  // Going byte by byte is right for UTF-8 too: the bytes of a multibyte character are all above
  // the ASCII range and match none of the three.
  for (const char c : value) {
    if (c == '\\')
      escaped += "\\\\";
    else if (c == '"')
      escaped += "\\\"";
    else if (c == '\n')
      escaped += "\\n";
    else
      escaped += c;
  }
  return escaped;
}

std::string metrics_text(const RegistryHealth& health,
                         const std::map<std::string, ClientCounts>& clients,
                         const HubMetrics::Snapshot& hub) {
  Page page;
  page.family("frame_hub_uptime_seconds", "gauge", "Seconds since the hub started.",
              [&] { page.sample("frame_hub_uptime_seconds", {}, number(hub.uptime_seconds)); });
  page.family("frame_hub_cameras_evicted_total", "counter",
              "Cameras that made room for a newcomer.",
              [&] { page.sample("frame_hub_cameras_evicted_total", {}, number(health.evicted)); });
  page.family("frame_hub_senders_refused_total", "counter",
              "Senders that completed a frame while every camera was live.",
              [&] { page.sample("frame_hub_senders_refused_total", {}, number(health.refused)); });

  // One family per receive socket figure, one sample per socket.
  const auto per_socket = [&](const char* name, const char* type, const char* help,
                              const std::function<std::string(const SocketHealth&)>& value) {
    // Capturing by reference is sound because family() runs the callback before it returns. With
    // no sockets the header still appears, without samples.
    page.family(name, type, help, [&] {
      for (const auto& socket : health.sockets)
        page.sample(name, label("socket", std::to_string(socket.index)), value(socket));
    });
  };
  per_socket("frame_hub_socket_kernel_drops_total", "counter",
             "Datagrams the kernel dropped for this receive socket on the port, its buffer full.",
             [](const SocketHealth& s) { return number(s.kernel_drops); });
  per_socket("frame_hub_socket_datagrams_total", "counter", "Datagrams this receive socket took.",
             [](const SocketHealth& s) { return number(s.datagrams); });
  per_socket("frame_hub_socket_receive_buffer_bytes", "gauge",
             "The receive buffer the system gave this socket, as it reports it.",
             [](const SocketHealth& s) { return std::to_string(s.receive_buffer); });
  per_socket("frame_hub_socket_cameras", "gauge",
             "Cameras whose latest datagram came in on this receive socket.",
             [](const SocketHealth& s) { return std::to_string(s.cameras); });

  // One family per camera figure, one sample per camera.
  const auto per_camera = [&](const char* name, const char* type, const char* help,
                              const std::function<std::string(const CameraHealth&)>& value) {
    page.family(name, type, help, [&] {
      for (const auto& camera : health.cameras)
        page.sample(name, label("camera", camera.id), value(camera));
    });
  };
  per_camera("frame_hub_camera_frames_total", "counter", "Complete frames received.",
             [](const CameraHealth& c) { return number(c.frames); });
  per_camera("frame_hub_camera_broken_frames_total", "counter", "Frames discarded as broken.",
             [](const CameraHealth& c) { return number(c.broken); });
  per_camera("frame_hub_camera_datagrams_total", "counter", "Datagrams received.",
             [](const CameraHealth& c) { return number(c.datagrams); });
  per_camera("frame_hub_camera_kernel_drops_total", "counter",
             "Datagrams the kernel dropped, its buffer full, on the receive socket this camera "
             "sends to, while it sent there: shared by the cameras on that socket (see "
             "frame_hub_camera_receive_socket), none of the other sockets' drops.",
             [](const CameraHealth& c) { return number(c.kernel_drops); });
  per_camera("frame_hub_camera_receive_socket", "gauge",
             "The receive socket (its index) that the camera's latest datagram came in on.",
             [](const CameraHealth& c) { return std::to_string(c.socket); });
  per_camera("frame_hub_camera_fps", "gauge", "Frames completed in the last second.",
             [](const CameraHealth& c) { return number(c.fps); });
  per_camera("frame_hub_camera_up", "gauge", "1 while the camera sends, 0 with no signal.",
             [](const CameraHealth& c) { return std::string(c.live ? "1" : "0"); });

  page.family(
      "frame_hub_camera_clients", "gauge", "Clients watching the camera now, by kind.", [&] {
        for (const auto& camera : health.cameras) {
          const auto found = clients.find(camera.id);
          // A camera without an entry gets an empty ClientCounts, so its sample for each kind is
          // still written.
          const ClientCounts counts = found == clients.end() ? ClientCounts{} : found->second;
          for (const std::string kind : kKinds)
            page.sample("frame_hub_camera_clients",
                        label("camera", camera.id) + "," + label("kind", kind),
                        std::to_string(clients_of(counts, kind)));
        }
      });
  page.family("frame_hub_camera_sent_bytes_total", "counter",
              "Bytes of the camera's frames written to HTTP clients, by kind.", [&] {
                for (const auto& camera : health.cameras) {
                  const auto found = hub.bytes_sent.find(camera.id);
                  for (const std::string kind : {"mjpeg", "live"}) {
                    // A camera or kind with nothing counted yet gives 0, so its series exists
                    // before the first byte is sent.
                    std::uint64_t bytes = 0;
                    if (found != hub.bytes_sent.end()) {
                      const auto of_kind = found->second.find(kind);
                      if (of_kind != found->second.end()) bytes = of_kind->second;
                    }
                    page.sample("frame_hub_camera_sent_bytes_total",
                                label("camera", camera.id) + "," + label("kind", kind),
                                number(bytes));
                  }
                }
              });

  // A figure that another part of the hub keeps by camera, 0 for a camera it has none of.
  const auto kept_by_camera = [&](const char* name, const char* type, const char* help,
                                  const auto& by_camera) {
    // The maps hold size_t or uint64_t, hence the auto parameter. Making the value a uint64_t
    // picks the integer overload of number() whatever the platform's size_t is.
    per_camera(name, type, help, [&by_camera](const CameraHealth& c) {
      const auto found = by_camera.find(c.id);
      return number(std::uint64_t{found == by_camera.end() ? 0 : found->second});
    });
  };
  kept_by_camera("frame_hub_camera_pre_roll_bytes", "gauge",
                 "Encoded video kept in memory for the clips of the camera's events.",
                 hub.pre_roll_bytes);
  kept_by_camera("frame_hub_camera_events_total", "counter",
                 "Motion events started since the camera joined.", hub.events);
  const auto hub_gauge = [&](const char* name, const char* help, std::uintmax_t value) {
    // uintmax_t may be another type than uint64_t even at the same width, which would leave
    // number() ambiguous. The braces refuse to compile if the conversion could lose bits.
    page.family(name, "gauge", help, [&] { page.sample(name, {}, number(std::uint64_t{value})); });
  };
  // Without recording the families are left out, since a 0 would read as a full disk.
  if (hub.storage.recording) {
    hub_gauge("frame_hub_recording_bytes",
              "Bytes of the recordings on disk, the segments being written included.",
              hub.storage.recorded_bytes);
    hub_gauge("frame_hub_recording_free_bytes",
              "Free bytes of the recording folder's filesystem, as an ordinary user may use them.",
              hub.storage.free_bytes);
  }
  if (hub.frames_not_recorded)
    page.family("frame_hub_recording_frames_not_recorded_total", "counter",
                "Frames not recorded since the hub started: skipped on their way to the encoders "
                "(the workers behind), not encoded, or not written (the disk behind, full or "
                "failing).",
                [&] {
                  page.sample("frame_hub_recording_frames_not_recorded_total", {},
                              number(*hub.frames_not_recorded));
                });
  if (hub.storage.events_on_disk)
    hub_gauge("frame_hub_events_bytes",
              "Bytes of the motion events' thumbnails and clips in their database.",
              hub.storage.event_bytes);
  page.family("frame_hub_encode_seconds", "histogram",
              "Time to make one form of a frame on a worker, by form.", [&] {
                // A form appears once it has been timed; until then the family has its header
                // alone.
                for (const auto& [form, histogram] : hub.encode_seconds) {
                  const std::string of_form = label("form", form);
                  std::uint64_t below = 0;
                  for (std::size_t i = 0; i < HubMetrics::kEncodeBuckets.size(); ++i) {
                    // The format's buckets are cumulative and the stored ones are not, so they are
                    // summed on the way: stored 0, 0, 1, 2 are written as 0, 0, 1, 3.
                    below += histogram.buckets[i];
                    page.sample("frame_hub_encode_seconds_bucket",
                                of_form + "," + label("le", bound(HubMetrics::kEncodeBuckets[i])),
                                number(below));
                  }
                  // Uses count rather than the running sum, to include the times over the last
                  // bound.
                  page.sample("frame_hub_encode_seconds_bucket", of_form + ",le=\"+Inf\"",
                              number(histogram.count));
                  page.sample("frame_hub_encode_seconds_sum", of_form, number(histogram.sum));
                  page.sample("frame_hub_encode_seconds_count", of_form, number(histogram.count));
                }
              });
  return page.take();
}

}  // namespace hub
