// The hub on an MQTT broker, as Home Assistant's MQTT discovery expects: per camera a device (the
// hub's version, a model, the page's address) with a motion binary_sensor (ON/OFF on its state
// topic), a camera entity (a JPEG on its image topic at each event's start, and every
// `snapshot_every` if set), both available only while the hub is online (its last will) and the
// camera live, and a problem binary_sensor, available while the hub is, that is ON while the
// camera has no signal (silent for CameraRegistry::kNoSignalAfter).
//
// Runs on a thread of its own that drives libmosquitto's connection: publishing only queues, so
// nothing of the hub ever waits on the broker. A broker that cannot be reached, refuses the login
// or goes away is said once per outage, with the reason, tried again with a growing back-off
// (1 s to 60 s), and the connection said again when it is made; on each connection the discovery
// and the current states are published again. The same thread says a camera has fallen silent:
// it wakes for that at the earliest moment a camera could, not per frame; else it sleeps until the
// broker, a message queued, the keep-alive or the next try of a back-off.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "hub/base/clock.h"
#include "hub/base/frame_sink.h"
#include "hub/base/stoppable_thread.h"
#include "hub/motion/motion_event.h"

struct mosquitto;

namespace hub {

struct MqttSettings {
  std::string host;
  int port = 1883;
  std::optional<std::pair<std::string, std::string>> login;  // user, password
  std::string base = "frame-hub";                            // the hub's topics start so
  std::string discovery = "homeassistant";                   // Home Assistant's prefix
  // Each camera's image topic gets its newest frame this often too; 0: only at events.
  std::chrono::seconds snapshot_every{0};
  // A camera silent this long is unavailable, and its problem sensor ON.
  std::chrono::milliseconds silent_after{2000};
  // Whether a camera is announced, asked at its first frame (every camera without it); one that
  // is not has neither discovery, nor motion, nor images.
  std::function<bool(const std::string& camera)> announces;
  // A camera's zones, asked at its first frame: each a motion sensor of its own.
  std::function<std::vector<std::string>(const std::string& camera)> zones;
};

// "HOST[:PORT]" into `settings`; throws tool::UsageError naming what is wrong.
void parse_mqtt_address(const std::string& text, MqttSettings& settings);

class MqttLink : public FrameSink, public MotionEvents {
 public:
  // Starts connecting (without waiting for the broker). Throws std::runtime_error when
  // libmosquitto cannot start. `clock` (its steady part, which frames are stamped on) must
  // outlive this.
  explicit MqttLink(MqttSettings settings, const Clock& clock = real_clock());
  // Says "offline" and disconnects.
  ~MqttLink() override;
  MqttLink(const MqttLink&) = delete;
  MqttLink& operator=(const MqttLink&) = delete;

  // A camera's first frame publishes its discovery; the rest costs a lookup, and with
  // snapshot_every a JPEG that often (made here, on the worker that publishes).
  void publish(std::shared_ptr<const CameraFrame> frame) override;
  void forget(const std::string& camera_id) override;

  // The page's address, each device's configuration_url from now on (none before, or when empty).
  void page_at(std::string url);

  void started(const MotionEvent& event) override;
  // The zones an event touched so far, as a JSON list on the camera's topic "zones" (retained),
  // at its start, as they grow and at its end.
  void going_on(const MotionEvent& event) override;
  void ended(const MotionEvent& event) override;

 private:
  struct Camera {
    bool announced = true;
    bool motion = false;
    std::vector<std::string> zones;       // touched by its event, as sent last
    std::vector<std::string> zone_names;  // its zones, each a sensor
    std::set<std::string> zones_on;       // the zone sensors said ON
    bool live = true;
    std::chrono::steady_clock::time_point last_frame{};
    std::chrono::steady_clock::time_point next_snapshot{};  // a frame from then on is sent
  };

  // The connection's thread: connects, runs libmosquitto's loop until the stop, and after each
  // failure says why (once an outage) and waits for the next try.
  void run();
  // libmosquitto's loop while connected or connecting; what ended it (MOSQ_ERR_SUCCESS: the stop).
  int loop();
  // What a failed call of libmosquitto's says, as the outage's reason.
  std::string reason_of(int result) const;
  void on_connect(int result);
  // Under mutex_: cameras silent since their limit are said so; returns when the next could be.
  std::chrono::steady_clock::time_point mark_silent_cameras();
  // Under mutex_.
  void announce(const std::string& camera);
  void send_health(const std::string& camera, const Camera& state);
  void send(const std::string& topic, const std::string& payload, bool retain);
  // The picture as the camera's image, retained.
  void send_image(const std::string& camera, const cv::Mat& picture);
  std::string availability_topic() const { return settings_.base + "/status"; }
  struct Camera;
  // With the lock held.
  void send_zones(Camera& camera, const MotionEvent& event, bool always);
  std::string camera_topic(const std::string& camera, const char* what) const {
    return settings_.base + "/" + camera + "/" + what;
  }
  std::string zone_topic(const std::string& camera, const std::string& zone) const {
    return settings_.base + "/" + camera + "/zone/" + zone;
  }

  const MqttSettings settings_;
  const Clock& clock_;
  mosquitto* client_ = nullptr;
  int failure_errno_ = 0;  // errno after libmosquitto's last failed call, on the thread
  std::mutex mutex_;       // guards what follows
  std::map<std::string, Camera> cameras_;
  std::string page_;
  bool connected_ = false;
  bool outage_said_ = false;
  std::string refusal_;  // the broker's reason when it refused the connection
  StoppableThread thread_{mutex_};
};

}  // namespace hub
