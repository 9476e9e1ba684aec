#include "hub/rtsp/rtsp_server.h"

#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hub/base/log.h"
#include "hub/rtsp/camera_stream.h"
#include "hub/rtsp/rtsp_auth.h"
#include "hub/rtsp/rtsp_connections.h"
#include "hub/rtsp/rtsp_udp_peers.h"
#include "hub/video/camera_encoders.h"
#include "wire/wire_format.h"

namespace hub {
namespace {

constexpr const char* SOURCE_NAME = "source";

// --- Medias ------------------------------------------------------------------------------------

// The camera's samples as its encoder makes them (their caps, an encoder's, set on the source
// with the first), each stamped as it enters the pipeline, into RTP; the parameter sets go with
// every key frame, so that a player may start at any.
std::string launch_line() {
  return "( appsrc name=" + std::string(SOURCE_NAME) +
         " is-live=true format=time do-timestamp=true"
         " ! rtph264pay name=pay0 pt=96 config-interval=-1 )";
}

// What a media holds (as its data under LINK_KEY): its camera, and the appsrc it feeds.
struct MediaLink {
  std::shared_ptr<CameraStream> stream;
  GstElement* source;
};

constexpr const char* LINK_KEY = "frame-hub-link";

void delete_media_link(gpointer data) {
  auto* link = static_cast<MediaLink*>(data);
  gst_object_unref(link->source);
  delete link;
}

const MediaLink* link_of(GstRTSPMedia* media) {
  return static_cast<const MediaLink*>(g_object_get_data(G_OBJECT(media), LINK_KEY));
}

void on_media_unprepared(GstRTSPMedia* media, gpointer) {
  if (const MediaLink* link = link_of(media)) link->stream->detach(link->source);
}

// A session starts playing a media, the first or one more on a shared media.
void on_play_request(GstRTSPClient*, GstRTSPContext* ctx, gpointer) {
  if (ctx->media == nullptr) return;
  if (const MediaLink* link = link_of(ctx->media)) link->stream->start_player(link->source);
}

void on_client_connected(GstRTSPServer*, GstRTSPClient* client, gpointer) {
  g_signal_connect(client, "play-request", G_CALLBACK(on_play_request), nullptr);
}

// On the thread of the element that failed: the media stops, and the user learns why.
GstBusSyncReply log_media_error(GstBus*, GstMessage* message, gpointer camera) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    log_error("rtsp", "the stream of camera %s failed in %s: %s", static_cast<const char*>(camera),
              GST_OBJECT_NAME(GST_MESSAGE_SRC(message)),
              error != nullptr ? error->message : "no reason given");
    if (error != nullptr) g_error_free(error);
  }
  return GST_BUS_PASS;
}

void watch_for_errors(GstElement* bin, const std::string& camera) {
  // The media's pipeline, whose bus GStreamer's server watches (a watch, not a sync handler).
  GstObject* pipeline = gst_object_get_parent(GST_OBJECT(bin));
  if (pipeline == nullptr) return;
  GstBus* bus = gst_element_get_bus(GST_ELEMENT(pipeline));
  gst_bus_set_sync_handler(bus, log_media_error, g_strdup(camera.c_str()), g_free);
  gst_object_unref(bus);
  gst_object_unref(pipeline);
}

void delete_stream_reference(gpointer data, GClosure*) {
  delete static_cast<std::shared_ptr<CameraStream>*>(data);
}

// A client asked for a camera that has no media running: its pipeline is built, and its appsrc
// fed from now until the media stops (when its last client leaves).
void on_media_configure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer data) {
  const auto& stream = *static_cast<std::shared_ptr<CameraStream>*>(data);
  GstElement* bin = gst_rtsp_media_get_element(media);
  GstElement* source = gst_bin_get_by_name_recurse_up(GST_BIN(bin), SOURCE_NAME);
  watch_for_errors(bin, stream->camera());
  gst_object_unref(bin);
  if (source == nullptr) {
    // Not with the launch line above; an exception must not cross GLib's C frames.
    g_critical("frame-hub: the RTSP media has no element named %s", SOURCE_NAME);
    return;
  }
  stream->attach(GST_ELEMENT(gst_object_ref(source)));
  g_object_set_data_full(G_OBJECT(media), LINK_KEY, new MediaLink{stream, source},
                         delete_media_link);
  RtspConnections::set_camera(media, stream->camera());
  filter_udp_peers(media);
  g_signal_connect(media, "unprepared", G_CALLBACK(on_media_unprepared), nullptr);
}

// The ports of the streams' RTP and RTCP sockets: Linux's default range of ephemeral ports, those
// the system would pick, taken lowest free pair first.
constexpr guint16 FIRST_MEDIA_PORT = 32768;
constexpr guint16 LAST_MEDIA_PORT = 60999;

// Where every stream's RTP and RTCP sockets are bound: on `address`, where the server listens.
// Without a pool GStreamer binds them to every address of the machine, IPv6 included, so that a
// hub that listens on loopback would take RTCP from the network; with this one it makes no IPv6
// sockets at all, for an IPv4 server.
GstRTSPAddressPool* new_media_addresses(const std::string& address) {
  GstRTSPAddressPool* pool = gst_rtsp_address_pool_new();
  // A time to live of 0: unicast addresses.
  if (!gst_rtsp_address_pool_add_range(pool, address.c_str(), address.c_str(), FIRST_MEDIA_PORT,
                                       LAST_MEDIA_PORT, 0)) {
    g_object_unref(pool);
    throw RtspStartError("cannot serve RTSP on " + address + ": not an IPv4 address");
  }
  return pool;
}

struct NewMount {
  GstRTSPMountPoints* mounts;  // a reference
  std::string path;
  std::string launch;
  std::shared_ptr<CameraStream> stream;
  GstRTSPAddressPool* addresses;  // a reference; null for a mount that goes
};

gboolean add_mount(gpointer data) {
  const auto& mount = *static_cast<NewMount*>(data);
  GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
  gst_rtsp_media_factory_set_launch(factory, mount.launch.c_str());
  gst_rtsp_media_factory_set_shared(factory, TRUE);
  gst_rtsp_media_factory_set_address_pool(factory, mount.addresses);
  // Unicast UDP and RTP over the RTSP connection; multicast, which would send a camera to a group
  // a client names, is answered 461 Unsupported Transport.
  gst_rtsp_media_factory_set_protocols(
      factory, static_cast<GstRTSPLowerTrans>(GST_RTSP_LOWER_TRANS_UDP | GST_RTSP_LOWER_TRANS_TCP));
  g_signal_connect_data(factory, "media-configure", G_CALLBACK(on_media_configure),
                        new std::shared_ptr<CameraStream>(mount.stream), delete_stream_reference,
                        static_cast<GConnectFlags>(0));
  gst_rtsp_mount_points_add_factory(mount.mounts, mount.path.c_str(), factory);
  return G_SOURCE_REMOVE;
}

void delete_new_mount(gpointer data) {
  auto* mount = static_cast<NewMount*>(data);
  g_object_unref(mount->mounts);
  if (mount->addresses != nullptr) g_object_unref(mount->addresses);
  delete mount;
}

gboolean remove_mount(gpointer data) {
  const auto& mount = *static_cast<NewMount*>(data);
  gst_rtsp_mount_points_remove_factory(mount.mounts, mount.path.c_str());
  return G_SOURCE_REMOVE;
}

GstRTSPFilterResult remove_client(GstRTSPServer*, GstRTSPClient*, gpointer) {
  return GST_RTSP_FILTER_REMOVE;
}

GstRTSPFilterResult remove_session(GstRTSPSessionPool*, GstRTSPSession*, gpointer) {
  return GST_RTSP_FILTER_REMOVE;
}

void require_elements() {
  struct Needed {
    const char* element;
    const char* package;
  };
  static const Needed needed[] = {{"appsrc", "gstreamer1.0-plugins-base"},
                                  {"rtph264pay", "gstreamer1.0-plugins-good"}};
  for (const Needed& n : needed) {
    GstElementFactory* factory = gst_element_factory_find(n.element);
    if (factory == nullptr)
      throw RtspStartError(std::string("RTSP needs the GStreamer element ") + n.element +
                           ", which is missing: install the package " + n.package);
    gst_object_unref(factory);
  }
}

}  // namespace

struct RtspServer::Impl {
  explicit Impl(const RtspSettings& settings)
      : launch(launch_line()),
        width(wire::FRAME_COLS * settings.scale),
        height(wire::FRAME_ROWS * settings.scale),
        encoders(*settings.encoders) {}

  ~Impl() {
    for (auto& camera : cameras) camera.second->detach_all();
    if (ticking != nullptr) g_source_unref(ticking);
    if (listening != nullptr) g_source_unref(listening);
    if (mounts != nullptr) g_object_unref(mounts);
    if (addresses != nullptr) g_object_unref(addresses);
    if (server != nullptr) g_object_unref(server);
    if (loop != nullptr) g_main_loop_unref(loop);
    if (context != nullptr) g_main_context_unref(context);
  }

  // On the loop's thread: no new client, every client and session gone (which stops their
  // medias), then the loop.
  static gboolean stop(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    g_source_destroy(self->ticking);
    g_source_destroy(self->listening);
    gst_rtsp_server_client_filter(self->server, remove_client, nullptr);
    GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(self->server);
    g_list_free_full(gst_rtsp_session_pool_filter(pool, remove_session, nullptr), g_object_unref);
    g_object_unref(pool);
    g_main_loop_quit(self->loop);
    return G_SOURCE_REMOVE;
  }

  static gboolean tick(gpointer data) {
    static_cast<Impl*>(data)->connections->tick();
    return G_SOURCE_CONTINUE;
  }

  const std::string launch;
  const int width;
  const int height;
  CameraEncoders& encoders;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GstRTSPServer* server = nullptr;
  GstRTSPMountPoints* mounts = nullptr;
  GstRTSPAddressPool* addresses = nullptr;
  GSource* listening = nullptr;
  GSource* ticking = nullptr;
  std::unique_ptr<RtspConnections> connections;
  std::uint16_t port = 0;
  std::thread thread;

  mutable std::mutex cameras_mutex;
  std::unordered_map<std::string, std::shared_ptr<CameraStream>> cameras;
  // Every stream made that may live on in a media, those of forgotten cameras too.
  std::vector<std::weak_ptr<CameraStream>> made;
};

RtspServer::RtspServer(const RtspSettings& settings) : impl_(std::make_unique<Impl>(settings)) {
  GError* error = nullptr;
  if (settings.encoders == nullptr)
    throw std::invalid_argument("RtspServer: no encoders to take the cameras' samples from");
  if (!gst_init_check(nullptr, nullptr, &error)) {
    const std::string reason = error->message;
    g_error_free(error);
    throw RtspStartError("cannot start GStreamer: " + reason);
  }
  require_elements();

  Impl& impl = *impl_;
  impl.context = g_main_context_new();
  impl.loop = g_main_loop_new(impl.context, FALSE);
  impl.server = gst_rtsp_server_new();
  gst_rtsp_server_set_address(impl.server, settings.address.c_str());
  gst_rtsp_server_set_service(impl.server, std::to_string(settings.port).c_str());
  // GStreamer's backlog of 5 would drop the connections of players beyond the fifth that arrive in
  // a burst, a flood's among them, for a second and more: the system's largest, as HTTP's.
  gst_rtsp_server_set_backlog(impl.server, SOMAXCONN);
  if (settings.credentials != nullptr) {
    GstRTSPAuth* auth = new_rtsp_auth(*settings.credentials, settings.login_delays);
    gst_rtsp_server_set_auth(impl.server, auth);
    g_object_unref(auth);
  }
  impl.mounts = gst_rtsp_server_get_mount_points(impl.server);
  impl.addresses = new_media_addresses(settings.address);
  impl.connections =
      std::make_unique<RtspConnections>(impl.server, settings.slots, settings.session_timeout);
  g_signal_connect(impl.server, "client-connected", G_CALLBACK(on_client_connected), nullptr);
  // Clients are served on this server's own loop thread rather than on threads of GStreamer's
  // pool, which outlive the server: stopping closes them there, synchronously. No request waits
  // for a camera (see CameraStream::attach); encoding and sending run on the medias' threads.
  GstRTSPThreadPool* threads = gst_rtsp_server_get_thread_pool(impl.server);
  gst_rtsp_thread_pool_set_max_threads(threads, 0);
  g_object_unref(threads);

  impl.listening = gst_rtsp_server_create_source(impl.server, nullptr, &error);
  if (impl.listening == nullptr) {
    const std::string reason = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    throw RtspStartError("cannot listen for RTSP on " + settings.address + ":" +
                         std::to_string(settings.port) + ": " + reason);
  }
  impl.port = static_cast<std::uint16_t>(gst_rtsp_server_get_bound_port(impl.server));
  g_source_attach(impl.listening, impl.context);
  impl.ticking = g_timeout_source_new_seconds(1);
  g_source_set_callback(impl.ticking, &Impl::tick, &impl, nullptr);
  g_source_attach(impl.ticking, impl.context);

  impl.thread = std::thread([&impl] {
    g_main_context_push_thread_default(impl.context);
    g_main_loop_run(impl.loop);
    g_main_context_pop_thread_default(impl.context);
  });
}

RtspServer::~RtspServer() {
  g_main_context_invoke(impl_->context, &Impl::stop, impl_.get());
  impl_->thread.join();
  // A media that GStreamer lets go of later, on a thread of its own, still holds its stream:
  // from now on no stream calls the encoders, which need not outlive the server.
  std::lock_guard<std::mutex> lock(impl_->cameras_mutex);
  for (const auto& made : impl_->made)
    if (const std::shared_ptr<CameraStream> stream = made.lock()) {
      stream->detach_all();
      stream->retire();
    }
}

void RtspServer::publish(std::shared_ptr<const CameraFrame> frame) {
  // Its size only: a camera nobody plays is never converted for RTSP.
  if (frame->picture_size() != cv::Size(impl_->width, impl_->height))
    throw std::invalid_argument("RtspServer::publish: the picture of camera " + frame->camera_id +
                                " is not of " + std::to_string(impl_->width) + "x" +
                                std::to_string(impl_->height));

  std::lock_guard<std::mutex> lock(impl_->cameras_mutex);
  if (impl_->cameras.count(frame->camera_id) != 0) return;
  const auto stream = std::make_shared<CameraStream>(frame->camera_id, impl_->encoders);
  impl_->cameras.emplace(frame->camera_id, stream);
  auto& made = impl_->made;
  made.erase(std::remove_if(made.begin(), made.end(),
                            [](const std::weak_ptr<CameraStream>& s) { return s.expired(); }),
             made.end());
  made.push_back(stream);
  // The mount is added on the loop's thread: this thread only hands it over.
  g_main_context_invoke_full(
      impl_->context, G_PRIORITY_DEFAULT, add_mount,
      new NewMount{GST_RTSP_MOUNT_POINTS(g_object_ref(impl_->mounts)), "/" + frame->camera_id,
                   impl_->launch, stream, GST_RTSP_ADDRESS_POOL(g_object_ref(impl_->addresses))},
      delete_new_mount);
}

void RtspServer::forget(const std::string& camera_id) {
  std::lock_guard<std::mutex> lock(impl_->cameras_mutex);
  const auto found = impl_->cameras.find(camera_id);
  if (found == impl_->cameras.end()) return;
  impl_->cameras.erase(found);
  // After the mount added for it: the loop runs what is handed over in order.
  g_main_context_invoke_full(impl_->context, G_PRIORITY_DEFAULT, remove_mount,
                             new NewMount{GST_RTSP_MOUNT_POINTS(g_object_ref(impl_->mounts)),
                                          "/" + camera_id,
                                          {},
                                          nullptr,
                                          nullptr},
                             delete_new_mount);
}

std::uint16_t RtspServer::port() const { return impl_->port; }

std::size_t RtspServer::medias_running() const {
  std::lock_guard<std::mutex> lock(impl_->cameras_mutex);
  std::size_t count = 0;
  for (const auto& camera : impl_->cameras) count += camera.second->sources();
  return count;
}

std::map<std::string, int> RtspServer::clients() const {
  return impl_->connections->sessions_per_camera();
}

}  // namespace hub
