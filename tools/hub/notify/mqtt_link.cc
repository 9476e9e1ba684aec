#include "hub/notify/mqtt_link.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "common/json_text.h"
#include "common/tool_error.h"
#include "hub/base/camera_name.h"
#include "hub/base/log.h"

namespace hub {
using tool::quoted;
namespace {

constexpr int kKeepAliveSeconds = 30;

void init_library() {
  static const int result = mosquitto_lib_init();
  if (result != MOSQ_ERR_SUCCESS)
    throw std::runtime_error(std::string("mosquitto_lib_init: ") + mosquitto_strerror(result));
}

}  // namespace

void parse_mqtt_address(const std::string& text, MqttSettings& settings) {
  const auto colon = text.rfind(':');
  settings.host = text.substr(0, colon);
  if (settings.host.empty())
    throw tool::UsageError("--mqtt: expected HOST[:PORT], got \"" + text + "\"");
  if (colon == std::string::npos) return;
  const std::string port = text.substr(colon + 1);
  char* end = nullptr;
  const long value = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || value < 1 || value > 65535)
    throw tool::UsageError("--mqtt: \"" + port + "\" is not a port (1 to 65535)");
  settings.port = static_cast<int>(value);
}

MqttLink::MqttLink(MqttSettings settings) : settings_(std::move(settings)) {
  init_library();
  client_ = mosquitto_new(nullptr, true, this);
  if (!client_) throw std::runtime_error("mosquitto_new: out of memory");
  const auto check = [this](int result, const char* call) {
    if (result == MOSQ_ERR_SUCCESS) return;
    mosquitto_destroy(client_);
    throw std::runtime_error(std::string(call) + ": " + mosquitto_strerror(result));
  };
  // MQTT 5, so that a clean stop can still have the broker say "offline" (the will).
  check(mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5),
        "mosquitto_int_option");
  if (settings_.login)
    check(mosquitto_username_pw_set(client_, settings_.login->first.c_str(),
                                    settings_.login->second.c_str()),
          "mosquitto_username_pw_set");
  const std::string offline = "offline";
  check(mosquitto_will_set(client_, availability_topic().c_str(), static_cast<int>(offline.size()),
                           offline.data(), 1, true),
        "mosquitto_will_set");
  mosquitto_connect_callback_set(client_, [](mosquitto*, void* self, int result) {
    static_cast<MqttLink*>(self)->on_connect(result);
  });
  check(mosquitto_reconnect_delay_set(client_, 1, 60, true), "mosquitto_reconnect_delay_set");
  // A broker that is not there yet is no failure: the loop tries again.
  const int connect =
      mosquitto_connect_async(client_, settings_.host.c_str(), settings_.port, kKeepAliveSeconds);
  if (connect != MOSQ_ERR_SUCCESS && connect != MOSQ_ERR_ERRNO)
    check(connect, "mosquitto_connect_async");
  check(mosquitto_loop_start(client_), "mosquitto_loop_start");
}

MqttLink::~MqttLink() {
  mosquitto_disconnect_v5(client_, MQTT_RC_DISCONNECT_WITH_WILL_MSG, nullptr);
  mosquitto_loop_stop(client_, false);
  mosquitto_destroy(client_);
}

void MqttLink::on_connect(int result) {
  if (result != 0) {
    log_warning("mqtt", "the broker %s:%d refused the connection: %s", settings_.host.c_str(),
                settings_.port, mosquitto_connack_string(result));
    return;
  }
  std::printf("frame-hub: connected to the MQTT broker %s:%d\n", settings_.host.c_str(),
              settings_.port);
  std::fflush(stdout);
  std::lock_guard<std::mutex> lock(mutex_);
  send(availability_topic(), "online", true);
  for (const auto& [camera, motion] : cameras_) announce(camera);
}

void MqttLink::send(const std::string& topic, const std::string& payload, bool retain) {
  // Without a connection the message is dropped: the states go out again on connecting.
  mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                    payload.data(), 1, retain);
}

void MqttLink::announce(const std::string& camera) {
  const std::string id = home_assistant_id(camera);
  const std::string device =
      "\"device\":{\"identifiers\":[" + quoted(id) + "],\"name\":" + quoted(camera) +
      ",\"manufacturer\":\"frame-hub\"},\"availability_topic\":" + quoted(availability_topic());
  send(settings_.discovery + "/binary_sensor/" + id + "/motion/config",
       "{\"name\":\"Motion\",\"unique_id\":" + quoted(id + "_motion") +
           ",\"device_class\":\"motion\",\"state_topic\":" +
           quoted(camera_topic(camera, "motion")) + "," + device + "}",
       true);
  send(settings_.discovery + "/camera/" + id + "/image/config",
       "{\"name\":\"Image\",\"unique_id\":" + quoted(id + "_image") +
           ",\"topic\":" + quoted(camera_topic(camera, "image")) + "," + device + "}",
       true);
  send(camera_topic(camera, "motion"), cameras_[camera].motion ? "ON" : "OFF", true);
}

void MqttLink::publish(std::shared_ptr<const CameraFrame> frame) {
  bool snapshot = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto [camera, added] = cameras_.try_emplace(frame->camera_id);
    if (added) {
      camera->second.announced = !settings_.announces || settings_.announces(frame->camera_id);
      if (camera->second.announced) announce(frame->camera_id);
    }
    if (!camera->second.announced) return;
    if (settings_.snapshot_every.count() > 0 && frame->completed >= camera->second.next_snapshot) {
      camera->second.next_snapshot = frame->completed + settings_.snapshot_every;
      snapshot = true;
    }
  }
  if (!snapshot) return;
  try {
    send_image(frame->camera_id, frame->picture);
  } catch (const std::runtime_error& e) {
    log_error("mqtt", "%s", e.what());
  }
}

void MqttLink::send_image(const std::string& camera, const cv::Mat& picture) {
  std::vector<std::uint8_t> jpeg;
  if (!cv::imencode(".jpg", picture, jpeg, {cv::IMWRITE_JPEG_QUALITY, 90}) || jpeg.empty())
    throw std::runtime_error("cv::imencode cannot make camera " + camera + "'s image");
  send(camera_topic(camera, "image"), std::string(jpeg.begin(), jpeg.end()), true);
}

void MqttLink::forget(const std::string& camera_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  cameras_.erase(camera_id);
}

void MqttLink::started(const MotionEvent& event) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = cameras_.find(event.camera);
    if (found == cameras_.end() || !found->second.announced) return;
    found->second.motion = true;
    send_zones(found->second, event, true);
    send(camera_topic(event.camera, "motion"), "ON", true);
  }
  if (event.peak_frame) send_image(event.camera, event.peak_frame->picture);
}

void MqttLink::ended(const MotionEvent& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = cameras_.find(event.camera);
  if (found == cameras_.end() || !found->second.announced) return;
  found->second.motion = false;
  send_zones(found->second, event, false);
  send(camera_topic(event.camera, "motion"), "OFF", true);
}

void MqttLink::going_on(const MotionEvent& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = cameras_.find(event.camera);
  if (found == cameras_.end() || !found->second.announced) return;
  send_zones(found->second, event, false);
}

void MqttLink::send_zones(Camera& camera, const MotionEvent& event, bool always) {
  if (!always && camera.zones == event.zones) return;
  camera.zones = event.zones;
  send(camera_topic(event.camera, "zones"), tool::quoted_list(event.zones), true);
}

}  // namespace hub
