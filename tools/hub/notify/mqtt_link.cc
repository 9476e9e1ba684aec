/*
 * Publishes each camera's motion, zones, health and pictures to an MQTT broker, with the retained
 * configs by which Home Assistant finds them. One thread runs the connection: run() connects and
 * retries, and loop() serves the socket and marks cameras that fell silent. Frames and motion
 * events come in through publish(), started(), going_on() and ended(), which update `cameras_`
 * under `mutex_` and send what changed. A camera is known from its first frame, and events of an
 * unknown or unannounced one are dropped. What is sent without a connection is lost, so
 * on_connect() announces the cameras again from the state kept here.
 */
#include "hub/notify/mqtt_link.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "common/build_version.h"
#include "common/json_text.h"
#include "common/tool_error.h"
#include "hub/base/camera_name.h"
#include "hub/base/log.h"
#include "hub/base/picture_codec.h"

namespace hub {
using tool::quoted;
namespace {

constexpr int kKeepAliveSeconds = 30;

void init_library() {
  // The static makes the library's setup run once, however many links are made and from whichever
  // threads; a failed result is kept, so later links throw as well.
  static const int result = mosquitto_lib_init();
  if (result != MOSQ_ERR_SUCCESS)
    throw std::runtime_error(std::string("mosquitto_lib_init: ") + mosquitto_strerror(result));
}

// A part of an entity's id as Home Assistant takes it: letters, digits, '_' and '-'.
std::string entity_part(const std::string& text) {
  // "front door" becomes "front_door", while "front-door" stays as it is.
  std::string part = text;
  for (char& c : part)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') c = '_';
  return part;
}

}  // namespace

// Without a colon the whole text is the host and the port keeps the value it had. "broker:1884"
// gives "broker" and 1884; ":1884" is refused for its empty host. A number too big for a long
// comes back from strtol as the largest one, so the range check refuses it too.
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

// The options, the will and the callback are set before the thread starts, because the connection
// it makes carries them and its callback uses this object.
MqttLink::MqttLink(MqttSettings settings, const Clock& clock)
    : settings_(std::move(settings)), clock_(clock) {
  init_library();
  // A null id has the library make one, which it allows only with a clean session (`true`). `this`
  // comes back as the callbacks' `self`.
  client_ = mosquitto_new(nullptr, true, this);
  if (!client_) throw std::runtime_error("mosquitto_new: out of memory");
  // When the constructor throws, the destructor does not run, so the client has to be freed here.
  const auto check = [this](int result, const char* call) {
    if (result == MOSQ_ERR_SUCCESS) return;
    mosquitto_destroy(client_);
    throw std::runtime_error(std::string(call) + ": " + mosquitto_strerror(result));
  };
  // MQTT 5, so that a clean stop can still have the broker say "offline" (the will).
  check(mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5),
        "mosquitto_int_option");
  // Other threads publish while this one's loop runs: their messages are queued for it.
  check(mosquitto_threaded_set(client_, true), "mosquitto_threaded_set");
  if (settings_.login)
    check(mosquitto_username_pw_set(client_, settings_.login->first.c_str(),
                                    settings_.login->second.c_str()),
          "mosquitto_username_pw_set");
  // Retained, like the "online" that on_connect() sends to the same topic, so that a subscriber
  // who comes later also learns which of the two holds.
  const std::string offline = "offline";
  check(mosquitto_will_set(client_, availability_topic().c_str(), static_cast<int>(offline.size()),
                           offline.data(), 1, true),
        "mosquitto_will_set");
  mosquitto_connect_callback_set(client_, [](mosquitto*, void* self, int result) {
    static_cast<MqttLink*>(self)->on_connect(result);
  });
  thread_.start([this] { run(); });
}

MqttLink::~MqttLink() {
  // Under the lock, so that the loop, which checks the stop between its rounds, ends with the
  // round that the disconnection ends.
  thread_.stop(
      [this] { mosquitto_disconnect_v5(client_, MQTT_RC_DISCONNECT_WITH_WILL_MSG, nullptr); });
  // Only after the stop, since the thread's loop works on this client.
  mosquitto_destroy(client_);
}

// Each round serves a connection until it ends, then pauses and tries again. The pauses double
// from 1 s: 1, 2, 4, 8, 16, 32, then 60 s each time; a connection that was accepted sets them back
// to 1 s.
void MqttLink::run() {
  std::chrono::seconds delay{1};
  int result =
      mosquitto_connect_async(client_, settings_.host.c_str(), settings_.port, kKeepAliveSeconds);
  for (;;) {
    if (result == MOSQ_ERR_SUCCESS) result = loop();
    std::unique_lock<std::mutex> lock(mutex_);
    if (thread_.stopping()) return;
    if (connected_) delay = std::chrono::seconds(1);
    const bool lost = connected_;
    connected_ = false;
    // One line per outage: the flag stays set through the failed tries that follow, until
    // on_connect() clears it.
    if (!outage_said_) {
      outage_said_ = true;
      const std::string where = settings_.host + ":" + std::to_string(settings_.port);
      if (!refusal_.empty())
        log_warning("mqtt", "the broker %s refused the connection: %s; trying again", where.c_str(),
                    refusal_.c_str());
      else
        log_warning("mqtt", "%s the broker %s: %s; trying again, every 1 s to 60 s",
                    lost ? "lost" : "cannot reach", where.c_str(), reason_of(result).c_str());
    }
    refusal_.clear();
    // `mutex_` is passed along to the wait and released before the reconnection. The stop is
    // checked again after the pause, so that a link being destroyed does not start another
    // connection.
    thread_.wait_for(lock, delay, [] { return false; });
    if (thread_.stopping()) return;
    delay = std::min(delay * 2, std::chrono::seconds(60));
    lock.unlock();
    result = mosquitto_reconnect_async(client_);
    // Kept at once, because the calls made before reason_of() runs may change errno.
    failure_errno_ = errno;
  }
}

int MqttLink::loop() {
  for (;;) {
    std::chrono::milliseconds wait{kKeepAliveSeconds * 1000};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (thread_.stopping()) return MOSQ_ERR_SUCCESS;
      // No shorter wait while the broker has not answered: the stop's disconnection, queued on
      // the socket being connected, wakes libmosquitto's wait as a publisher's message does.
      const auto next = mark_silent_cameras();
      // With no live camera `next` is the clock's maximum, and the clamp makes it 30 s. Rounding
      // up avoids waking just before a camera is due, and the lower bound avoids a run of tiny
      // waits: 4.2 ms becomes 5, then 10.
      wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(next - clock_.steady()),
                        std::chrono::milliseconds(10), wait);
    }
    // Called without `mutex_`: on_connect() runs inside this call and takes it, so holding it here
    // would deadlock. It also leaves publishers free to work during the wait.
    const int result = mosquitto_loop(client_, static_cast<int>(wait.count()), 1);
    if (result != MOSQ_ERR_SUCCESS) {
      failure_errno_ = errno;
      return result;
    }
    mosquitto_loop_misc(client_);
  }
}

std::string MqttLink::reason_of(int result) const {
  // libmosquitto closes the socket before it returns, which may clear errno: a connection still
  // being made when its first packet could not go out, for one.
  if (result == MOSQ_ERR_ERRNO)
    return failure_errno_ != 0 ? std::strerror(failure_errno_) : "no connection";
  return mosquitto_strerror(result);
}

void MqttLink::on_connect(int result) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The refusal is only stored here; run() puts it in its warning once the loop has ended, then
  // clears it.
  if (result != 0) {
    // MQTT 5: the CONNACK carries a reason code of its own.
    refusal_ = mosquitto_reason_string(result);
    return;
  }
  connected_ = true;
  outage_said_ = false;
  std::printf("frame-hub: connected to the MQTT broker %s:%d\n", settings_.host.c_str(),
              settings_.port);
  std::fflush(stdout);
  // Replaces the retained "offline" that the broker may have published as the will of an earlier
  // connection.
  send(availability_topic(), "online", true);
  for (const auto& [camera, state] : cameras_)
    if (state.announced) announce(camera);
}

// Needs `mutex_` held. Marks the announced cameras whose last frame is `silent_after` old and
// returns when the next one is due. With a last frame at 100 s and a limit of 5 s, a call at 103 s
// returns 105 s, and one at 105 s sends the camera's health as silent. A silent camera is then
// skipped until publish() sees a frame of it.
std::chrono::steady_clock::time_point MqttLink::mark_silent_cameras() {
  const auto now = clock_.steady();
  auto next = std::chrono::steady_clock::time_point::max();
  for (auto& [camera, state] : cameras_) {
    if (!state.announced || !state.live) continue;
    const auto silent_at = state.last_frame + settings_.silent_after;
    if (silent_at <= now) {
      state.live = false;
      send_health(camera, state);
    } else {
      next = std::min(next, silent_at);
    }
  }
  return next;
}

// Goes out with QoS 1, so the broker acknowledges each message. It touches nothing that `mutex_`
// guards, which lets send_image() use it without the lock.
void MqttLink::send(const std::string& topic, const std::string& payload, bool retain) {
  // Without a connection the message is dropped: the states go out again on connecting.
  mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                    payload.data(), 1, retain);
}

void MqttLink::page_at(std::string url) {
  // Sends nothing itself: the page is read by announce(), so cameras announced earlier get it with
  // the next connection.
  std::lock_guard<std::mutex> lock(mutex_);
  page_ = std::move(url);
}

// Needs `mutex_` held and the camera already in `cameras_`. The configs go first and the current
// states after them, all retained, so that a Home Assistant started later still finds both.
void MqttLink::announce(const std::string& camera) {
  const std::string id = home_assistant_id(camera);
  const std::string hub_available = "{\"topic\":" + quoted(availability_topic()) + "}";
  std::string device = "\"device\":{\"identifiers\":[" + quoted(id) +
                       "],\"name\":" + quoted(camera) +
                       ",\"manufacturer\":\"frame-hub\",\"model\":\"160x120 RGB565 camera over "
                       "UDP\",\"sw_version\":" +
                       quoted(tool::kProjectVersion);
  if (!page_.empty()) device += ",\"configuration_url\":" + quoted(page_);
  device += "}";
  // Motion and the picture mean nothing while the camera is silent; the problem says so.
  const std::string while_live = device + ",\"availability\":[" + hub_available +
                                 ",{\"topic\":" + quoted(camera_topic(camera, "availability")) +
                                 "}],\"availability_mode\":\"all\"";
  send(settings_.discovery + "/binary_sensor/" + id + "/motion/config",
       "{\"name\":\"Motion\",\"unique_id\":" + quoted(id + "_motion") +
           ",\"device_class\":\"motion\",\"state_topic\":" +
           quoted(camera_topic(camera, "motion")) + "," + while_live + "}",
       true);
  send(settings_.discovery + "/camera/" + id + "/image/config",
       "{\"name\":\"Image\",\"unique_id\":" + quoted(id + "_image") +
           ",\"topic\":" + quoted(camera_topic(camera, "image")) + "," + while_live + "}",
       true);
  // Its availability names the hub's topic alone. With the camera's own topic added, the sensor
  // would become unavailable when the camera falls silent, which is when it has to show ON.
  send(settings_.discovery + "/binary_sensor/" + id + "/problem/config",
       "{\"name\":\"Signal\",\"unique_id\":" + quoted(id + "_problem") +
           ",\"device_class\":\"problem\",\"entity_category\":\"diagnostic\",\"state_topic\":" +
           quoted(camera_topic(camera, "problem")) +
           ",\"json_attributes_topic\":" + quoted(camera_topic(camera, "state")) + "," + device +
           ",\"availability\":[" + hub_available + "]}",
       true);
  Camera& state = cameras_[camera];
  for (const std::string& zone : state.zone_names) {
    const std::string zone_id = id + "_zone_" + entity_part(zone);
    send(settings_.discovery + "/binary_sensor/" + id + "/zone_" + entity_part(zone) + "/config",
         "{\"name\":" + quoted("Motion in " + zone) + ",\"unique_id\":" + quoted(zone_id) +
             ",\"device_class\":\"motion\",\"state_topic\":" + quoted(zone_topic(camera, zone)) +
             "," + while_live + "}",
         true);
    send(zone_topic(camera, zone), state.zones_on.count(zone) ? "ON" : "OFF", true);
  }
  send(camera_topic(camera, "motion"), state.motion ? "ON" : "OFF", true);
  send_health(camera, state);
}

// The three topics always move together: a live camera gives "online", "OFF" and "live", a silent
// one "offline", "ON" and "no signal".
void MqttLink::send_health(const std::string& camera, const Camera& state) {
  send(camera_topic(camera, "availability"), state.live ? "online" : "offline", true);
  send(camera_topic(camera, "problem"), state.live ? "OFF" : "ON", true);
  send(camera_topic(camera, "state"),
       std::string("{\"state\":") + (state.live ? "\"live\"" : "\"no signal\"") + "}", true);
}

void MqttLink::publish(std::shared_ptr<const CameraFrame> frame) {
  bool snapshot = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // `added` is true for a camera's first frame, and again for the first one after forget(). Only
    // then are `announces` and `zones` asked; they run under `mutex_`, so they must not call back
    // into this link.
    const auto [camera, added] = cameras_.try_emplace(frame->camera_id);
    Camera& state = camera->second;
    if (added) {
      state.announced = !settings_.announces || settings_.announces(frame->camera_id);
      if (settings_.zones) state.zone_names = settings_.zones(frame->camera_id);
      if (state.announced) announce(frame->camera_id);
    }
    if (!state.announced) return;
    // Set under the same lock as the announcement, so that mark_silent_cameras() cannot see the
    // new camera before it has the time of a frame.
    state.last_frame = frame->completed;
    // A camera just added is left out, because announce() has sent its health already.
    if (!added && !state.live) {
      state.live = true;
      send_health(frame->camera_id, state);
    }
    // An interval of 0 turns the pictures off. With 10 s, a frame completed at 100 s is sent and
    // sets the next to 110 s; one at 104 s is passed over, and one at 111 s is sent and sets 121
    // s.
    if (settings_.snapshot_every.count() > 0 && frame->completed >= state.next_snapshot) {
      state.next_snapshot = frame->completed + settings_.snapshot_every;
      snapshot = true;
    }
  }
  if (!snapshot) return;
  // The picture is made and encoded after the lock is released, so that this work holds up neither
  // the loop nor other cameras. A failure is logged and costs this picture only.
  try {
    send_image(frame->camera_id, frame->picture());
  } catch (const std::runtime_error& e) {
    log_error("mqtt", "%s", e.what());
  }
}

void MqttLink::send_image(const std::string& camera, const cv::Mat& picture) {
  send(camera_topic(camera, "image"), encode_jpeg(picture, 90), true);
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
    // Set before send_zones(), which turns a zone ON only while the camera's motion is true.
    // `always` is true here, so an event's start sends its list of zones even when it equals the
    // last one's.
    found->second.motion = true;
    send_zones(found->second, event, true);
    send(camera_topic(event.camera, "motion"), "ON", true);
  }
  // Outside the lock, as in publish(); an event may come without a peak frame, and then no picture
  // goes out.
  if (event.peak_frame) send_image(event.camera, event.peak_frame->picture());
}

void MqttLink::ended(const MotionEvent& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = cameras_.find(event.camera);
  if (found == cameras_.end() || !found->second.announced) return;
  // With motion false, send_zones() turns OFF each zone that was ON, whatever zones the event
  // names.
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

// Needs `mutex_` held. Sends only what changed: for the zones "door" and "drive", an event in
// "drive" turns that one ON; when it reaches "door" too, only "door" and the new list go out; at
// its end both go OFF, and the list, unchanged, is not sent again.
void MqttLink::send_zones(Camera& camera, const MotionEvent& event, bool always) {
  // A zone's sensor is ON while the camera's event has touched it, OFF once the event ends.
  for (const std::string& zone : camera.zone_names) {
    const bool on = camera.motion &&
                    std::find(event.zones.begin(), event.zones.end(), zone) != event.zones.end();
    if (on == (camera.zones_on.count(zone) > 0)) continue;
    if (on)
      camera.zones_on.insert(zone);
    else
      camera.zones_on.erase(zone);
    send(zone_topic(event.camera, zone), on ? "ON" : "OFF", true);
  }
  if (!always && camera.zones == event.zones) return;
  camera.zones = event.zones;
  send(camera_topic(event.camera, "zones"), tool::quoted_list(event.zones), true);
}

}  // namespace hub
