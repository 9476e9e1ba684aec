#include "hub/main/hub.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/console.h"
#include "hub/base/log.h"
#include "hub/storage/retention.h"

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
  const std::string http = "http://" + host + ":" + std::to_string(http_port);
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
  print_start_up(options_, http_->port());
  intake_->run(stop_requested);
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

  // Refused before anything is served: a folder that cannot be written records nothing.
  if constexpr (carries_storage) {
    if (!options.record.empty()) open_recordings();
  }

#if FRAME_TOOLS_CAPTURE
  source_ = !options.read.empty()      ? capture::open_file(options.read)
            : !options.capture.empty() ? capture::open_live_capture(options.capture)
                                       : capture::open_socket(options.port);
#else
  // The command line has refused --read and --capture.
  source_ = capture::open_socket(options.port);
#endif
  // Converting and encoding run here, off the intake's thread and the web server's.
  workers_ = std::make_unique<Workers>();
  intake_ =
      std::make_unique<Intake>(*source_, options.port, options.scale, options.names, *workers_);
  slots_ = std::make_unique<ClientSlots>(
      options.max_clients, required ? ClientSlots::share_for(options.max_clients) : 0);
  // Wrong passwords, by client address, for HTTP and RTSP alike.
  login_delays_ = std::make_unique<LoginDelays>();

  // The RTSP outlet (gst-rtsp-server), fed the same frames.
  if constexpr (carries_rtsp) {
    if (options.rtsp_port != 0) {
      RtspSettings rtsp;
      rtsp.address = options.listen;
      rtsp.port = options.rtsp_port;
      rtsp.credentials = required;
      rtsp.scale = options.scale;
      rtsp.slots = slots_.get();
      rtsp.login_delays = login_delays_.get();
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
    MotionEvents& clips = start_encoders_and_clips();
    // Home Assistant over MQTT.
    counted_ = make_part<CountedEvents>(*metrics_);
    std::vector<MotionEvents*> told{events_.get(), &clips, counted_.get()};
    if (hooks_) told.push_back(hooks_.get());
    if (!options.mqtt.empty()) {
      MqttSettings mqtt;
      parse_mqtt_address(options.mqtt, mqtt);
      mqtt.snapshot_every = options.mqtt_snapshot;
      if (!options.mqtt_auth_file.empty())
        mqtt.login = split_credentials(read_credentials_line(options.mqtt_auth_file));
      mqtt_ = make_part<MqttLink>(mqtt);
      told.push_back(mqtt_.get());
    }
    // Motion in every camera, on the workers; made before the web server, which asks it which
    // cameras are in motion until the server stops.
    motion_events_ = make_part<PrintedMotionEvents>(told);
    motion_ = make_part<MotionWatch>(options.motion, *motion_events_);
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
  web.credentials = required;
  web.host_names = options.host_names;
  web.slots = slots_.get();
  web.max_clients = options.max_clients;
  web.scale = options.scale;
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
    web.whep = whep();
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
        [this](const StorageFigures& found) { metrics_->storage_found(found); });
    room_maker_ = keeper_.get();
    feed_encoders();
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

void Hub::stop() {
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
  encoders_.reset();
  hooks_.reset();
  room_maker_ = nullptr;
  keeper_.reset();
  events_.reset();
  metrics_.reset();
  rtsp_.reset();
  login_delays_.reset();
  slots_.reset();
  intake_.reset();
  workers_.reset();
  source_.reset();
  recordings_.reset();
  credentials_.reset();
}

}  // namespace hub
