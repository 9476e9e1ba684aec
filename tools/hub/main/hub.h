// The hub as one thing: every part it is made of, made in one order by start() and ended in the
// reverse order by stop(), both written out in hub.cc. A part that a build does not carry (the
// Windows build has no RTSP, recording, events or motion) or that the options leave out is
// absent.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/datagram_source.h"
#include "hub/access/credentials.h"
#include "hub/access/login_delays.h"
#include "hub/base/camera_settings.h"
#include "hub/base/client_slots.h"
#include "hub/base/stoppable_thread.h"
#include "hub/base/workers.h"
#include "hub/events/event_store.h"
#include "hub/intake/intake.h"
#include "hub/main/hub_options.h"
#include "hub/motion/drawn_areas.h"
#include "hub/motion/motion_watch.h"
#include "hub/notify/event_hooks.h"
#include "hub/notify/mqtt_link.h"
#include "hub/record/segment_index.h"
#include "hub/rtsp/rtsp_server.h"
#include "hub/status/metrics.h"
#include "hub/storage/storage_keeper.h"
#include "hub/web/http_server.h"

namespace hub {

// Made in hub_video.cc, which a build without H.264 encoders (Windows) lacks.
class CameraEncoders;
class ClipMaker;
class Recorder;
class StreamPush;
// In the build with TLS only.
class TlsCertificate;
class WhepSessions;

// A part of the hub, or none. Its deleter is bound where the part is made, so that a build that
// never makes a part need not have the part's destructor, nor its declaration where it is
// ended.
template <typename T>
using Part = std::unique_ptr<T, void (*)(T*)>;

template <typename T>
Part<T> no_part() {
  return Part<T>(nullptr, nullptr);
}

template <typename T, typename... Arguments>
Part<T> make_part(Arguments&&... arguments) {
  return Part<T>(new T(std::forward<Arguments>(arguments)...), [](T* part) { delete part; });
}

class Hub {
 public:
  // `options` must outlive the hub.
  explicit Hub(const HubOptions& options) : options_(options), cameras_(camera_table(options)) {}
  // What a start that failed half way made, ended in order.
  ~Hub() { stop(); }
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Starts every part, has `on_stop` called at Ctrl+C or SIGTERM (tool::on_stop_request), says
  // where the hub is found, serves until `stop_requested`, then says how it ended and stops every
  // part. Throws what a part throws as it starts (a record folder that cannot be written, a port
  // held, a database that does not open).
  void run(const std::atomic<bool>& stop_requested, void (*on_stop)());

  // With a configuration file: at SIGHUP `reread()` parses the command line and the file again,
  // and what can change while the hub runs is applied (the cameras' names, motion, recording
  // and retention), what cannot is said to take a restart. A file with an error is refused,
  // with its line, and the settings stay as they were. `file` is the file as it was read at
  // start. Before run().
  void reload_on_hangup(std::function<HubCommandLine()> reread, HubConfigFile file);

 private:
  class CountedEvents;

  void start();
  // The sockets on the port, as many as --receive-threads or the cores say, their receive
  // buffers asked for and what the system gave said.
  void open_sockets();
  // Reads the configuration again (see reload_on_hangup).
  void reload();
  // What stopping says: the downloads abandoned, the recordings completed and their figure.
  void finish();
  void stop();
  // The steps of start() and finish() that need the H.264 encoders' declarations (hub_video.cc):
  // the recordings' folder, checked as the recorder requires and read; every camera's encoder;
  // the events' clips cut from them (the clips' outlet returned, to be told of events); the
  // recorder; the encoders fed from the intake; the frames not recorded; the recorder's segments
  // completed.
  void open_recordings();
  void start_encoders();
  MotionEvents& start_clips();
  void start_recorder();
  // WebRTC through WHEP, fed by the encoders; none when GStreamer lacks webrtcbin (said once).
  void start_webrtc(const std::string& ice_password);
  WhepService* whep() const;
  // Every WebRTC session ended, and the offers being answered refused, before the web server
  // goes.
  void stop_webrtc();
  void feed_encoders();
  void start_pushes();
  std::uint64_t frames_not_recorded() const;
  void stop_recorder();

  const HubOptions& options_;
  // Every camera's settings, as the options said at start and the file says since.
  CameraBook cameras_;
  std::function<HubCommandLine()> reread_;
  HubConfigFile file_;

  // In the order start() makes them, and stop() ends them in the reverse one, but for the
  // storage keeper.
  std::optional<Credentials> credentials_;
  Part<TlsCertificate> tls_ = no_part<TlsCertificate>();
  Part<SegmentIndex> recordings_ = no_part<SegmentIndex>();
  // The sockets on the port (several where they share it), or a capture, or a file.
  std::vector<std::unique_ptr<capture::DatagramSource>> sources_;
  std::unique_ptr<Workers> workers_;
  std::unique_ptr<Intake> intake_;
  std::unique_ptr<ClientSlots> slots_;
  std::unique_ptr<LoginDelays> login_delays_;
  Part<CameraEncoders> encoders_ = no_part<CameraEncoders>();
  Part<RtspServer> rtsp_ = no_part<RtspServer>();
  std::unique_ptr<HubMetrics> metrics_;
  Part<EventStore> events_ = no_part<EventStore>();
  // The masks and zones drawn on the page, beside the events' database.
  Part<DrawnAreas> drawn_ = no_part<DrawnAreas>();
  // Made last but ended after everything that asks it for room: the recorder, the clips, the
  // webhooks' and MQTT's snapshots.
  Part<StorageKeeper> keeper_ = no_part<StorageKeeper>();
  std::atomic<StorageKeeper*> room_maker_{nullptr};
  Part<EventHooks> hooks_ = no_part<EventHooks>();
  Part<ClipMaker> clips_ = no_part<ClipMaker>();
  Part<MqttLink> mqtt_ = no_part<MqttLink>();
  Part<CountedEvents> counted_ = no_part<CountedEvents>();
  Part<PrintedMotionEvents> motion_events_ = no_part<PrintedMotionEvents>();
  Part<MotionWatch> motion_ = no_part<MotionWatch>();
  Part<WhepSessions> whep_ = no_part<WhepSessions>();
  std::unique_ptr<HttpServer> http_;
  Part<Recorder> recorder_ = no_part<Recorder>();
  std::vector<Part<StreamPush>> pushes_;
  // Sleeps until SIGHUP (wait_for_hangup()); ended first.
  std::mutex reload_mutex_;
  StoppableThread reloader_{reload_mutex_};
};

}  // namespace hub
