#include "hub/main/hub.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/console.h"
#include "common/tool_error.h"
#include "common/udp_packet.h"
#include "hub/base/log.h"
#include "hub/base/usable_cores.h"
#include "hub/intake/receive_plan.h"
#include "hub/main/hangup.h"
#include "hub/storage/retention.h"
#include "net/socket.h"
#include "wire/wire_format.h"
#if FRAME_HUB_TLS
#include "hub/web/tls_certificate.h"
#endif

#ifndef FRAME_HUB_RTSP
#define FRAME_HUB_RTSP 0
#endif
#ifndef FRAME_HUB_STORAGE
#define FRAME_HUB_STORAGE 0
#endif

namespace hub {

namespace {

// What this build carries (tools/hub/CMakeLists.txt): the RTSP outlet; recording, motion, its
// events, MQTT and the webhooks.
constexpr bool carries_rtsp = FRAME_HUB_RTSP;
constexpr bool carries_storage = FRAME_HUB_STORAGE;

void print_start_up(const HubOptions& options, std::uint16_t http_port) {
  const std::string source = !options.read.empty() ? "the capture file " + options.read
                             : !options.capture.empty()
                                 ? "interface " + options.capture + " (observing UDP port " +
                                       std::to_string(options.port) + ")"
                                 : "UDP port " + std::to_string(options.port);
  std::printf(
      "frame-hub: cameras from %s; every sender's IPv4 address is a camera once it completes a "
      "frame\n",
      source.c_str());
  const bool loopback = options.listen.rfind("127.", 0) == 0;
  const bool any = options.listen == "0.0.0.0";
  if (loopback)
    std::printf(
        "frame-hub: listening on %s: only this machine can connect (--listen 0.0.0.0 opens the "
        "hub to the network)\n",
        options.listen.c_str());
  else
    std::printf("frame-hub: listening on %s: other machines can connect%s\n",
                any ? "every address of this machine" : options.listen.c_str(),
                options.auth.empty() && options.auth_file.empty()
                    ? "; anyone who reaches it can watch (--auth USER:PASSWORD asks for a password)"
                    : "");
  // 0.0.0.0 is no address to point anything at: HOST stands for this machine's name.
  const std::string host = any ? "HOST" : options.listen;
  const std::string http =
      (options.tls_cert.empty() ? "http://" : "https://") + host + ":" + std::to_string(http_port);
  std::printf("  browser:        %s/\n", http.c_str());
  std::printf(
      "  Home Assistant: %s/camera/ID/stream.mjpg (MJPEG camera; ID from %s/cameras.json)\n",
      http.c_str(), http.c_str());
  // Debian's VLC plays no RTSP (it is built without live555): it takes the MJPEG stream.
  if (carries_rtsp && options.rtsp_port != 0)
    std::printf("  mpv, ffplay:    rtsp://%s:%u/ID (RTSP, H.264)\n", host.c_str(),
                options.rtsp_port);
  if (carries_storage)
    std::printf("  WHEP players:   %s/camera/ID/whep (WebRTC, H.264)\n", http.c_str());
  std::printf("frame-hub: Ctrl+C stops it\n");
  std::fflush(stdout);
}

// The RTSP server, or a failure that says how to do without it (status 1: the command line was
// fine, the system is not).
Part<RtspServer> start_rtsp(const RtspSettings& settings) {
  try {
    return make_part<RtspServer>(settings);
  } catch (const RtspStartError& e) {
    throw std::runtime_error(
        std::string(e.what()) +
        "; --rtsp-port N serves RTSP on another port, --rtsp-port 0 not at all");
  }
}

}  // namespace

// Counts each camera's events for /metrics.
class Hub::CountedEvents : public MotionEvents {
 public:
  explicit CountedEvents(HubMetrics& metrics) : metrics_(metrics) {}
  void started(const MotionEvent& event) override { metrics_.count_event(event.camera); }
  void going_on(const MotionEvent&) override {}
  void ended(const MotionEvent&) override {}

 private:
  HubMetrics& metrics_;
};

void Hub::run(const std::atomic<bool>& stop_requested, void (*on_stop)()) {
  start();
  intake_->on_file_end([this](const std::string& cut) {
    if (cut.empty())
      std::printf("frame-hub: %s has ended; its cameras stay listed until Ctrl+C\n",
                  options_.read.c_str());
    else
      log_warning("intake", "%s is cut short; what came before is served: %s",
                  options_.read.c_str(), cut.c_str());
    std::fflush(stdout);
  });
  tool::on_stop_request(on_stop);
  if (reread_) {
    if constexpr (carries_storage) {
      note_hangups();
      reloader_.start([this] {
        try {
          while (wait_for_hangup()) reload();
        } catch (const std::exception& e) {
          log_error("config", "%s; SIGHUP reads the configuration no more", e.what());
        }
      });
    }
  }
  print_start_up(options_, http_->port());
  // on_stop_request() rings the bell after every stop request.
  intake_->run(stop_requested, true);
  finish();
  std::printf("frame-hub: stopped\n");
  stop();
}

void Hub::start() {
  const HubOptions& options = options_;
  if (!options.auth.empty()) credentials_ = parse_credentials(options.auth);
  if (!options.auth_file.empty()) {
    credentials_ = read_credentials_file(options.auth_file);
    const std::string warning = credentials_file_warning(options.auth_file);
    if (!warning.empty()) log_warning("access", "%s", warning.c_str());
  }
  const Credentials* const required = credentials_ ? &*credentials_ : nullptr;
#if FRAME_HUB_TLS
  // A pair that cannot be served is refused before anything is.
  if (!options.tls_cert.empty())
    tls_ = make_part<TlsCertificate>(options.tls_cert, options.tls_key);
#endif

  // Refused before anything is served: a folder that cannot be written records nothing.
  if constexpr (carries_storage) {
    if (!options.record.empty()) open_recordings();
  }

#if FRAME_TOOLS_CAPTURE
  if (!options.read.empty())
    sources_.push_back(capture::open_file(options.read));
  else if (!options.capture.empty())
    sources_.push_back(capture::open_live_capture(options.capture));
  else
#endif
    // (Where the build has no captures, the command line has refused --read and --capture.)
    open_sockets();
  // Converting and encoding run here, off the intake's threads and the web server's.
  workers_ = std::make_unique<Workers>();
  std::vector<capture::DatagramSource*> sources;
  for (const auto& source : sources_) sources.push_back(source.get());
  intake_ = std::make_unique<Intake>(std::move(sources), options.port, options.scale, options.names,
                                     *workers_);
  slots_ = std::make_unique<ClientSlots>(
      options.max_clients, required ? ClientSlots::share_for(options.max_clients) : 0);
  // Wrong passwords, by client address, for HTTP and RTSP alike.
  login_delays_ = std::make_unique<LoginDelays>();

  if constexpr (carries_storage || carries_rtsp) start_encoders();
  // The RTSP outlet (gst-rtsp-server), fed the same frames and their encoders' samples.
  if constexpr (carries_rtsp) {
    if (options.rtsp_port != 0) {
      RtspSettings rtsp;
      rtsp.address = options.listen;
      rtsp.port = options.rtsp_port;
      rtsp.credentials = required;
      rtsp.scale = options.scale;
      rtsp.slots = slots_.get();
      rtsp.login_delays = login_delays_.get();
      rtsp.encoders = encoders_.get();
      rtsp_ = start_rtsp(rtsp);
    }
  }

  metrics_ = std::make_unique<HubMetrics>();
  if constexpr (carries_storage) {
    // Motion events, kept for /events.json; a hub that was killed during an event left it
    // running. A recording hub keeps them beside its recordings unless told otherwise.
    const std::string events_path = !options.events.empty()   ? options.events
                                    : !options.record.empty() ? options.record + "/events.db"
                                                              : std::string();
    // One the hub chose itself that cannot be opened, on a full disk say, leaves the events in
    // memory, with one line: the hub serves and records all the same. One named with --events
    // must open.
    try {
      events_ = make_part<EventStore>(events_path);
    } catch (const std::runtime_error& e) {
      if (!options.events.empty() || events_path.empty()) throw;
      log_error("events", "%s; the motion events are kept in memory instead", e.what());
      events_ = make_part<EventStore>("");
    }
    // The recorder and the motion outlets ask the storage keeper to make room on a full disk; it
    // is made once the recorder has cut back what a crash left.
    events_->on_full([this] {
      if (StorageKeeper* const maker = room_maker_.load())
        maker->make_room(std::chrono::system_clock::now());
    });
    // The areas drawn on the page are kept beside the events (the hub keeps no file without
    // them), and laid over the configuration's before the motion watch starts.
    const auto slash = events_path.find_last_of('/');
    drawn_ = make_part<DrawnAreas>(
        events_path.empty()
            ? std::string()
            : events_path.substr(0, slash == std::string::npos ? 0 : slash + 1) + "areas.json",
        cameras_);
    if (events_->closed_at_open() > 0)
      std::printf("frame-hub: %s: %d event(s) left running are closed at their last frame\n",
                  events_path.c_str(), events_->closed_at_open());
    // Webhooks, told of each event after the database, whose id and paths they send. Made
    // before the clips, so that the clips made as the hub stops still reach them.
    if (!options.on_event.empty()) {
      HookSettings hooks;
      hooks.ca_file = options.on_event_ca;
      hooks.alert_gap = options.alert_gap;
      // A token is a password: from a file only its owner reads, never the command line.
      const auto secret = [](const std::string& path) {
        const std::string warning = credentials_file_warning(path);
        if (!warning.empty()) log_warning("webhooks", "%s", warning.c_str());
        return read_secret_line(path);
      };
      if (!options.ntfy_token_file.empty()) hooks.ntfy_token = secret(options.ntfy_token_file);
      std::vector<HookUrl> urls = options.on_event;
      for (HookUrl& url : urls)
        if (url.form == HookForm::kTelegram)
          telegram_api(url, options.telegram_api, secret(options.telegram_token_file));
      hooks_ = make_part<EventHooks>(std::move(urls), *events_, std::move(hooks));
    }
    MotionEvents& clips = start_clips();
    // Home Assistant over MQTT.
    counted_ = make_part<CountedEvents>(*metrics_);
    std::vector<MotionEvents*> told{events_.get(), &clips, counted_.get()};
    if (hooks_) told.push_back(hooks_.get());
    if (!options.mqtt.empty()) {
      MqttSettings mqtt;
      parse_mqtt_address(options.mqtt, mqtt);
      mqtt.snapshot_every = options.mqtt_snapshot;
      mqtt.announces = [this](const std::string& camera) { return cameras_.of(camera).mqtt; };
      mqtt.zones = [this](const std::string& camera) {
        std::vector<std::string> names;
        for (const MotionZone& zone : cameras_.of(camera).areas.zones) names.push_back(zone.name);
        return names;
      };
      if (!options.mqtt_auth_file.empty())
        mqtt.login = split_credentials(read_credentials_line(options.mqtt_auth_file));
      mqtt_ = make_part<MqttLink>(mqtt);
      told.push_back(mqtt_.get());
    }
    // Motion in every camera, on the workers; made before the web server, which asks it which
    // cameras are in motion until the server stops.
    motion_events_ = make_part<PrintedMotionEvents>(told);
    motion_ = make_part<MotionWatch>(cameras_, *motion_events_);
    // WebRTC's TURN password, from a file only its owner reads, never the command line.
    std::string ice_password;
    if (!options.ice_password_file.empty()) {
      const std::string warning = credentials_file_warning(options.ice_password_file);
      if (!warning.empty()) log_warning("webrtc", "%s", warning.c_str());
      ice_password = read_secret_line(options.ice_password_file);
    }
    start_webrtc(ice_password);
  }

  HttpSettings web;
  web.address = options.listen;
  web.port = options.http_port;
  web.tls = tls_.get();
  // With a configuration file its reload takes SIGHUP, and reads the pair again too.
  web.tls_reload_on_hangup = options.config.empty();
  web.credentials = required;
  web.host_names = options.host_names;
  web.slots = slots_.get();
  web.max_clients = options.max_clients;
  web.scale = options.scale;
  web.camera_port = options.port;
  web.cameras = [this] { return intake_->health(); };
  if constexpr (carries_rtsp)
    if (rtsp_) web.rtsp_clients = [this] { return rtsp_->clients(); };
  web.login_delays = login_delays_.get();
  web.recordings = recordings_.get();
  web.max_clip = options.max_clip;
  web.metrics = metrics_.get();
  web.events = events_.get();
  if constexpr (carries_storage) {
    web.in_motion = [this] { return motion_->in_motion(); };
    web.encoders = encoders_.get();
    web.whep = whep();
    web.areas = drawn_.get();
  }
  http_ = std::make_unique<HttpServer>(web, *workers_);
  intake_->add_sink(*http_);
  if (rtsp_) intake_->add_sink(*rtsp_);

  if constexpr (carries_storage) {
    if (recordings_) start_recorder();
    // --keep-days and --keep-size over the recordings and the events together, every segment
    // length (at most every 10 s).
    RetentionLimits limits;
    limits.keep_age = std::chrono::hours(24 * options.keep_days);
    limits.keep_size = options.keep_size;
    keeper_ = make_part<StorageKeeper>(
        recordings_.get(), *events_, limits,
        std::chrono::seconds(recordings_ ? std::min(options.segment_seconds, 10) : 10),
        [this](const StorageFigures& found) { metrics_->storage_found(found); }, real_clock(),
        [this](const std::string& camera) { return cameras_.of(camera).keep_age; });
    room_maker_ = keeper_.get();
    feed_encoders();
    start_pushes();
    if (mqtt_) {
      // The page's address for Home Assistant's device pages; 0.0.0.0 is none to point at.
      const std::string host = !options.host_names.empty()   ? options.host_names.front()
                               : options.listen != "0.0.0.0" ? options.listen
                                                             : "";
      if (!host.empty())
        mqtt_->page_at("http://" + host + ":" + std::to_string(http_->port()) + "/");
      intake_->add_sink(*mqtt_);
    }
    intake_->add_sink(*motion_);
    if (recorder_) {
      metrics_->frames_not_recorded_from([this] { return frames_not_recorded(); });
      std::printf("frame-hub: recording every camera into %s, in files of %d s\n",
                  options.record.c_str(), options.segment_seconds);
    }
    for (const HookUrl& url : options.on_event)
      if (url.form == HookForm::kJson)
        std::printf("frame-hub: each motion event is POSTed to %s at its start and end (%s)\n",
                    url.text.c_str(), url.tls ? "HTTPS" : "plain HTTP");
      else
        std::printf(
            "frame-hub: each motion event's start is an alert with its picture to %s, at most one "
            "a camera every %lld s\n",
            url.text.c_str(), static_cast<long long>(options.alert_gap.count()));
  }
}

void Hub::reload_on_hangup(std::function<HubCommandLine()> reread, HubConfigFile file) {
  reread_ = std::move(reread);
  file_ = std::move(file);
}

namespace {

// The file's options that a running hub takes as they change; any other takes a restart.
bool applies_while_running(const std::string& key) {
  for (const char* live :
       {"name", "keep-days", "motion-area", "motion-level", "motion-frames", "motion-hold"})
    if (key == live) return true;
  return false;
}

// What the new file changes that only a restart applies: its options' keys, and
// cameras.ADDRESS.KEY for a camera's pre-roll and its announcing.
std::vector<std::string> changes_for_restart(const HubConfigFile& before,
                                             const HubConfigFile& after) {
  std::map<std::string, std::vector<std::string>> old_values, new_values;
  for (const ConfigOption& option : before.options) old_values[option.key] = option.values;
  for (const ConfigOption& option : after.options) new_values[option.key] = option.values;
  std::set<std::string> keys;
  for (const auto& [key, values] : old_values) keys.insert(key);
  for (const auto& [key, values] : new_values) keys.insert(key);
  std::vector<std::string> restart;
  for (const std::string& key : keys)
    if (!applies_while_running(key) && old_values[key] != new_values[key]) restart.push_back(key);
  std::map<std::uint32_t, const CameraSection*> old_cameras;
  for (const CameraSection& camera : before.cameras) old_cameras[camera.address] = &camera;
  for (const CameraSection& camera : after.cameras) {
    const auto found = old_cameras.find(camera.address);
    const CameraSection none;
    const CameraSection& old = found == old_cameras.end() ? none : *found->second;
    const std::string where = "cameras." + capture::address_text(camera.address) + ".";
    if (old.pre_roll != camera.pre_roll) restart.push_back(where + "pre-roll");
    if (old.mqtt != camera.mqtt) restart.push_back(where + "mqtt");
  }
  return restart;
}

}  // namespace

void Hub::reload() {
  // The certificate, renewed or not, whatever the file says.
  http_->reload_certificate();
  HubCommandLine next;
  try {
    next = reread_();
  } catch (const std::exception& e) {
    log_error("config", "%s; the hub runs on with the settings it had", e.what());
    return;
  }
  const std::vector<std::string> restart = changes_for_restart(file_, next.file);
  cameras_.replace(camera_table(next.options));
  intake_->rename(next.options.names);
  log_info("config",
           "%s read again: the cameras' names, motion, recording and retention are as it says",
           next.file.path.c_str());
  if (!restart.empty()) {
    std::string keys;
    for (const std::string& key : restart) keys += (keys.empty() ? "" : ", ") + key;
    log_warning("config", "changed since the start, and applied only at a restart: %s",
                keys.c_str());
  }
}

void Hub::finish() {
  // Abandoned downloads hold up nothing that must be finished: the segments being written, the
  // events' end rows and their clips.
  http_->stop_heavy_work();
  if constexpr (carries_storage) {
    if (recorder_) {
      metrics_->frames_not_recorded_from({});
      stop_recorder();
      const std::uint64_t dropped = frames_not_recorded();
      recorder_.reset();
      std::printf(
          "frame-hub: recording ended; frames not recorded (the workers or the disk behind, or "
          "failing): "
          "%llu\n",
          static_cast<unsigned long long>(dropped));
    }
  }
}

// The receive buffers are sized before any camera comes, for a full table of cameras sending
// at once: a buffer grown as cameras appear is too small at the moment they all start.
void Hub::open_sockets() {
  const std::size_t count = options_.receive_threads > 0
                                ? static_cast<std::size_t>(options_.receive_threads)
                                : default_receive_sockets(usable_cores(), net::can_share_port());
  const ReceivePlan plan = plan_receiving(count);
  capture::SharedSockets shared;
  shared.count = plan.sockets;
  shared.receive_buffer = plan.asked;
  // Longer datagrams are no slices: their length is all the registry needs of them.
  shared.kept_bytes = wire::FULL_SLICE_READ_LIMIT;
  // The socket source calls a port another program holds a usage error, as the probe's manual
  // has it; to the hub, as for its HTTP and RTSP ports, the command line is fine and the system
  // says no: status 1.
  try {
    sources_ = capture::open_sockets(options_.port, shared);
  } catch (const tool::UsageError& e) {
    throw std::runtime_error(std::string(e.what()) +
                             "; or have the cameras send to another (--port N)");
  }
  std::vector<int> granted;
  for (const auto& source : sources_) granted.push_back(source->receive_buffer().value_or(0));
  const ReceiveReport report = receive_report(plan, options_.port, granted);
  if (report.short_of_plan) {
    log_warning("intake", "%s", report.line.c_str());
  } else {
    std::printf("frame-hub: %s\n", report.line.c_str());
    std::fflush(stdout);
  }
}

void Hub::stop() {
  if constexpr (carries_storage) reloader_.stop([] { end_hangup_wait(); });
  pushes_.clear();
  recorder_.reset();
  // The WebRTC sessions answer their offers to the web server while it is there.
  if constexpr (carries_storage) stop_webrtc();
  // The web server asks motion which cameras are in motion until it stops.
  http_.reset();
  whep_.reset();
  motion_.reset();
  motion_events_.reset();
  counted_.reset();
  mqtt_.reset();
  // The clips still being made as the hub stops reach the events and the webhooks.
  clips_.reset();
  hooks_.reset();
  room_maker_ = nullptr;
  keeper_.reset();
  events_.reset();
  metrics_.reset();
  rtsp_.reset();
  encoders_.reset();
  login_delays_.reset();
  slots_.reset();
  intake_.reset();
  workers_.reset();
  sources_.clear();
  recordings_.reset();
  tls_.reset();
  credentials_.reset();
}

}  // namespace hub
