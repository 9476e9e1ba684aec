// frame-hub: every camera that streams to the port, served to browsers, media players and
// recorders over HTTP (and RTSP), for many viewers at once.
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>

#include "common/command_line.h"
#include "common/console.h"
#include "common/datagram_source.h"
#include "common/tool_error.h"
#include "hub/access/credentials.h"
#include "hub/base/client_slots.h"
#include "hub/base/workers.h"
#include "hub/intake/intake.h"
#include "hub/main/hub_options.h"
#include "hub/main/open_files.h"
#include "hub/status/metrics.h"
#include "hub/web/http_server.h"
#ifndef FRAME_HUB_STORAGE
#define FRAME_HUB_STORAGE 0
#endif
#if FRAME_HUB_STORAGE
#include "hub/events/clip_maker.h"
#include "hub/events/event_store.h"
#include "hub/motion/motion_watch.h"
#include "hub/notify/event_hooks.h"
#include "hub/notify/mqtt_link.h"
#include "hub/record/recorder.h"
#include "hub/record/segment_index.h"
#include "hub/storage/storage_keeper.h"
#include "hub/video/camera_encoders.h"
#endif
#ifndef FRAME_HUB_RTSP
#define FRAME_HUB_RTSP 0
#endif
#if FRAME_HUB_RTSP
#include "hub/rtsp/rtsp_server.h"
#endif

namespace {

std::atomic<bool> stop_requested{false};

void request_stop() { stop_requested = true; }

void print_start_up(const hub::HubOptions& options, std::uint16_t http_port) {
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
  if (FRAME_HUB_RTSP && options.rtsp_port != 0)
    std::printf("  mpv, ffplay:    rtsp://%s:%u/ID (RTSP, H.264)\n", host.c_str(),
                options.rtsp_port);
  std::printf("frame-hub: Ctrl+C stops it\n");
  std::fflush(stdout);
}

#if FRAME_HUB_RTSP
// The RTSP server, or a failure that says how to do without it (status 1: the command line was
// fine, the system is not).
std::unique_ptr<hub::RtspServer> start_rtsp(const hub::RtspSettings& settings) {
  try {
    return std::make_unique<hub::RtspServer>(settings);
  } catch (const hub::RtspStartError& e) {
    throw std::runtime_error(
        std::string(e.what()) +
        "; --rtsp-port N serves RTSP on another port, --rtsp-port 0 not at all");
  }
}
#endif

#if FRAME_HUB_STORAGE
// Counts each camera's events for /metrics.
class CountedEvents : public hub::MotionEvents {
 public:
  explicit CountedEvents(hub::HubMetrics& metrics) : metrics_(metrics) {}
  void started(const hub::MotionEvent& event) override { metrics_.count_event(event.camera); }
  void going_on(const hub::MotionEvent&) override {}
  void ended(const hub::MotionEvent&) override {}

 private:
  hub::HubMetrics& metrics_;
};

// The events' database. One the hub chose itself (beside the recordings) that cannot be opened,
// on a full disk say, leaves the events in memory, with one line: the hub serves and records
// all the same. One named with --events must open.
hub::EventStore open_events(const std::string& path, bool chosen_by_the_hub) {
  if (!chosen_by_the_hub || path.empty()) return hub::EventStore(path);
  try {
    return hub::EventStore(path);
  } catch (const std::runtime_error& e) {
    std::fprintf(stderr, "frame-hub: %s; the motion events are kept in memory instead\n", e.what());
  }
  return hub::EventStore("");
}
#endif

int run(int argc, char** argv) {
  const hub::HubCommandLine command = hub::parse_hub_command_line(argc, argv);
  if (!command.help.empty()) {
    std::fputs(command.help.c_str(), stdout);
    return 0;
  }
  const hub::HubOptions& options = command.options;
  hub::fit_open_file_limit(options.max_clients);
  std::optional<hub::Credentials> credentials;
  if (!options.auth.empty()) credentials = hub::parse_credentials(options.auth);
  if (!options.auth_file.empty()) {
    credentials = hub::read_credentials_file(options.auth_file);
    const std::string warning = hub::credentials_file_warning(options.auth_file);
    if (!warning.empty()) std::fprintf(stderr, "frame-hub: %s\n", warning.c_str());
  }
#if FRAME_HUB_STORAGE
  // Refused before anything is served: a folder that cannot be written records nothing.
  std::optional<hub::SegmentIndex> recordings;
  if (!options.record.empty()) {
    hub::check_record_folder(options.record);
    recordings.emplace(options.record);
    recordings->scan();
  }
#endif
#if FRAME_TOOLS_CAPTURE
  const auto source = !options.read.empty()      ? capture::open_file(options.read)
                      : !options.capture.empty() ? capture::open_live_capture(options.capture)
                                                 : capture::open_socket(options.port);
#else
  // The command line has refused --read and --capture.
  const auto source = capture::open_socket(options.port);
#endif
  // Converting and encoding run here, off the intake's thread and the web server's.
  hub::Workers workers;
  hub::Intake intake(*source, options.port, options.scale, options.names, workers);
  const hub::Credentials* required = credentials ? &*credentials : nullptr;
  hub::ClientSlots slots(options.max_clients,
                         required ? hub::ClientSlots::share_for(options.max_clients) : 0);
  // Wrong passwords, by client address, for HTTP and RTSP alike.
  hub::LoginDelays login_delays;

  // The RTSP outlet (tools/hub/rtsp/rtsp_server.h, gst-rtsp-server), fed the same frames; builds
  // that define FRAME_HUB_RTSP carry it.
  std::function<std::map<std::string, int>()> rtsp_clients;
#if FRAME_HUB_RTSP
  std::unique_ptr<hub::RtspServer> rtsp;
  if (options.rtsp_port != 0) {
    hub::RtspSettings settings{options.listen, options.rtsp_port, required, options.scale};
    settings.slots = &slots;
    settings.login_delays = &login_delays;
    rtsp = start_rtsp(settings);
    rtsp_clients = [&rtsp] { return rtsp->clients(); };
  }
#endif

  hub::HubMetrics metrics;
  hub::HttpSettings web{
      options.listen, options.http_port,   required,      options.host_names,
      &slots,         options.max_clients, options.scale, [&intake] { return intake.health(); },
      rtsp_clients,   &login_delays};
  web.metrics = &metrics;
#if FRAME_HUB_STORAGE
  // Motion events, kept for /events.json; a hub that was killed during an event left it running.
  // A recording hub keeps them beside its recordings unless told otherwise.
  const std::string events_path = !options.events.empty()   ? options.events
                                  : !options.record.empty() ? options.record + "/events.db"
                                                            : std::string();
  hub::EventStore events = open_events(events_path, options.events.empty());
  // The storage keeper outlives the recorder and the motion outlets, which ask it to make room
  // on a full disk; it is made once the recorder has cut back what a crash left.
  std::unique_ptr<hub::StorageKeeper> keeper;
  std::atomic<hub::StorageKeeper*> room_maker{nullptr};
  events.on_full([&room_maker] {
    if (hub::StorageKeeper* const maker = room_maker.load())
      maker->make_room(std::chrono::system_clock::now());
  });
  if (events.closed_at_open() > 0)
    std::printf("frame-hub: %s: %d event(s) left running are closed at their last frame\n",
                events_path.c_str(), events.closed_at_open());
  // Webhooks, told of each event after the database, whose id and paths they send. Made before
  // the clips, so that the clips made as the hub stops still reach them.
  std::unique_ptr<hub::EventHooks> hooks;
  if (!options.on_event.empty())
    hooks = std::make_unique<hub::EventHooks>(options.on_event, events);
  // Every camera's frames encoded once as H.264, for the events' clips (the pre-roll kept in
  // memory) and the recorder alike.
  hub::CameraEncoders encoders;
  hub::ClipMaker clips(
      encoders, options.pre_roll,
      [&events, &hooks](const std::string& camera, std::chrono::system_clock::time_point start,
                        const std::string& mp4) {
        events.attach_clip(camera, start, mp4);
        if (hooks) hooks->clip_kept(camera, start);
      });
  metrics.pre_roll_from([&clips] { return clips.held_bytes(); });
  web.recordings = recordings ? &*recordings : nullptr;
  web.events = &events;
  web.max_clip = options.max_clip;
  // Home Assistant over MQTT.
  std::unique_ptr<hub::MqttLink> mqtt;
  CountedEvents counted(metrics);
  std::vector<hub::MotionEvents*> told{&events, &clips, &counted};
  if (hooks) told.push_back(hooks.get());
  if (!options.mqtt.empty()) {
    hub::MqttSettings settings;
    hub::parse_mqtt_address(options.mqtt, settings);
    settings.snapshot_every = options.mqtt_snapshot;
    if (!options.mqtt_auth_file.empty())
      settings.login = hub::split_credentials(hub::read_credentials_line(options.mqtt_auth_file));
    mqtt = std::make_unique<hub::MqttLink>(settings);
    told.push_back(mqtt.get());
  }
  // Motion in every camera, on the workers; made before the web server, which asks it which
  // cameras are in motion until the server stops.
  hub::PrintedMotionEvents motion_events(told);
  hub::MotionWatch motion(options.motion, motion_events);
  web.in_motion = [&motion] { return motion.in_motion(); };
#endif
  hub::HttpServer http(web, workers);
  intake.add_sink(http);
#if FRAME_HUB_RTSP
  if (rtsp) intake.add_sink(*rtsp);
#endif
#if FRAME_HUB_STORAGE
  std::unique_ptr<hub::Recorder> recorder;
  if (recordings) {
    recorder = std::make_unique<hub::Recorder>(
        *recordings, encoders, std::chrono::seconds(options.segment_seconds),
        [&room_maker](hub::WallClock::time_point before) {
          if (hub::StorageKeeper* const maker = room_maker.load()) maker->make_room(before);
        });
  }
  // --keep-days and --keep-size over the recordings and the events together, every segment
  // length (at most every 10 s).
  hub::RetentionLimits limits;
  limits.keep_age = std::chrono::hours(24 * options.keep_days);
  limits.keep_size = options.keep_size;
  keeper = std::make_unique<hub::StorageKeeper>(
      recordings ? &*recordings : nullptr, events, limits,
      std::chrono::seconds(recordings ? std::min(options.segment_seconds, 10) : 10),
      [&metrics](const hub::StorageFigures& found) { metrics.storage_found(found); });
  room_maker = keeper.get();
  intake.add_sink(encoders);
  if (mqtt) intake.add_sink(*mqtt);
  intake.add_sink(motion);
  // A frame the intake skipped on its way to the encoders is a frame not recorded too.
  const auto not_recorded = [&recorder, &intake] { return recorder->dropped() + intake.skipped(); };
  if (recorder) metrics.frames_not_recorded_from(not_recorded);
  if (recorder)
    std::printf("frame-hub: recording every camera into %s, in files of %d s\n",
                options.record.c_str(), options.segment_seconds);
  for (const hub::HookUrl& url : options.on_event)
    std::printf("frame-hub: each motion event is POSTed to %s at its start and end (plain HTTP)\n",
                url.text.c_str());
#endif

  intake.on_file_end([&options](const std::string& cut) {
    if (cut.empty())
      std::printf("frame-hub: %s has ended; its cameras stay listed until Ctrl+C\n",
                  options.read.c_str());
    else
      std::fprintf(stderr, "frame-hub: %s is cut short; what came before is served: %s\n",
                   options.read.c_str(), cut.c_str());
    std::fflush(stdout);
  });
  tool::on_stop_request(request_stop);
  print_start_up(options, http.port());
  intake.run(stop_requested);
  // Abandoned downloads hold up nothing that must be finished: the segments being written, the
  // events' end rows and their clips.
  http.stop_heavy_work();
#if FRAME_HUB_STORAGE
  if (recorder) {
    metrics.frames_not_recorded_from({});
    recorder->stop();  // completes the segments being written
    const auto dropped = not_recorded();
    recorder.reset();
    std::printf(
        "frame-hub: recording ended; frames not recorded (the workers or the disk behind, or "
        "failing): "
        "%llu\n",
        static_cast<unsigned long long>(dropped));
  }
#endif
  std::printf("frame-hub: stopped\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  // Each worker converts and encodes on its own thread: OpenCV's pool would only add threads
  // that every conversion waits for.
  cv::setNumThreads(0);
  return tool::run_program("frame-hub", [argc, argv] { return run(argc, argv); });
}
