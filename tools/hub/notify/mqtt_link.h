// The hub on an MQTT broker, as Home Assistant's MQTT discovery expects: per camera a device with
// a motion binary_sensor (ON/OFF on its state topic) and a camera entity (a JPEG on its image
// topic at each event's start, and every `snapshot_every` if set); the hub's availability as a last
// will (online/offline). Runs on libmosquitto's own thread: publishing only queues, so nothing of
// the hub ever waits on the broker. A broker that is down or restarts is tried again with a growing
// back-off (1 s to 60 s), and on each connection the discovery and the current states are published
// again.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "hub/base/frame_sink.h"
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
  // Whether a camera is announced, asked at its first frame (every camera without it); one that
  // is not has neither discovery, nor motion, nor images.
  std::function<bool(const std::string& camera)> announces;
};

// "HOST[:PORT]" into `settings`; throws tool::UsageError naming what is wrong.
void parse_mqtt_address(const std::string& text, MqttSettings& settings);

class MqttLink : public FrameSink, public MotionEvents {
 public:
  // Starts connecting (without waiting for the broker). Throws std::runtime_error when
  // libmosquitto cannot start.
  explicit MqttLink(MqttSettings settings);
  // Says "offline" and disconnects.
  ~MqttLink() override;
  MqttLink(const MqttLink&) = delete;
  MqttLink& operator=(const MqttLink&) = delete;

  // A camera's first frame publishes its discovery; the rest costs a lookup, and with
  // snapshot_every a JPEG that often (made here, on the worker that publishes).
  void publish(std::shared_ptr<const CameraFrame> frame) override;
  void forget(const std::string& camera_id) override;

  void started(const MotionEvent& event) override;
  // The zones an event touched so far, as a JSON list on the camera's topic "zones" (retained),
  // at its start, as they grow and at its end.
  void going_on(const MotionEvent& event) override;
  void ended(const MotionEvent& event) override;

 private:
  void on_connect(int result);
  // Under mutex_.
  void announce(const std::string& camera);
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

  const MqttSettings settings_;
  mosquitto* client_ = nullptr;
  std::mutex mutex_;  // guards what follows
  struct Camera {
    bool announced = true;
    bool motion = false;
    std::vector<std::string> zones;                         // as sent last
    std::chrono::steady_clock::time_point next_snapshot{};  // a frame from then on is sent
  };
  std::map<std::string, Camera> cameras_;
};

}  // namespace hub
