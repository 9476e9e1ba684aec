#include "hub/rtsp/rtsp_connections.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <memory>
#include <vector>

#include "hub/rtsp/rtsp_udp_peers.h"

namespace hub {
namespace {

constexpr const char* CONNECTION_KEY = "frame-hub-connection";
constexpr const char* CAMERA_KEY = "frame-hub-camera";
// A refused connection has this long to send a request, which is answered 503, before it is
// closed.
constexpr std::chrono::seconds REFUSED_GRACE{2};
// A served connection that has had no request answered this long after it was accepted is closed:
// as with HTTP's head timeout, a client that connects and says nothing holds no slot for long.
constexpr std::chrono::seconds FIRST_REQUEST_LIMIT{10};

using Clock = std::chrono::steady_clock;

struct Connection {
  std::unique_ptr<ClientSlots::Slot> slot;  // given back when the connection closes
  bool refused = false;                     // every slot was taken
  bool closing = false;                     // answered, and closed on the loop's next turn
  bool answered = false;                    // a request of it has been answered
  Clock::time_point accepted;
  guint session_timeout = 0;  // seconds
  // The bytes the player had acknowledged at the last tick, and when it last took any (or had
  // nothing waiting).
  std::uint64_t acked = 0;
  Clock::time_point progress;
};

Connection* connection_of(GstRTSPClient* client) {
  return static_cast<Connection*>(g_object_get_data(G_OBJECT(client), CONNECTION_KEY));
}

void delete_connection(gpointer connection) { delete static_cast<Connection*>(connection); }

GstRTSPFilterResult remove_if_empty(GstRTSPSessionPool*, GstRTSPSession* session, gpointer) {
  GList* medias = gst_rtsp_session_filter(session, nullptr, nullptr);
  const bool empty = medias == nullptr;
  g_list_free_full(medias, g_object_unref);
  return empty ? GST_RTSP_FILTER_REMOVE : GST_RTSP_FILTER_KEEP;
}

// A connection that closes takes its streams out of its sessions (GStreamer's stop-on-disconnect)
// but leaves the sessions in the pool until they expire, each holding a place there: they go now.
// Between requests only such a session has no stream: a SETUP makes its session with its stream,
// and a TEARDOWN of the last stream removes the session.
void remove_empty_sessions(GstRTSPSessionPool* pool) {
  // Only KEEP and REMOVE: no list to free.
  gst_rtsp_session_pool_filter(pool, remove_if_empty, nullptr);
}

void on_closed(GstRTSPClient* client, gpointer) {
  // The client object may outlive its connection: the slot goes back now, and so do the places
  // of its sessions.
  if (Connection* connection = connection_of(client)) connection->slot.reset();
  GstRTSPSessionPool* pool = gst_rtsp_client_get_session_pool(client);
  if (pool == nullptr) return;
  remove_empty_sessions(pool);
  g_object_unref(pool);
}

// A SETUP that would make one more session than the connection may hold is answered 503 before
// the session is made: no session, transport or UDP peer for it. One of an existing session
// (another stream, or new transports) makes none.
GstRTSPStatusCode limit_sessions(GstRTSPClient* client, GstRTSPContext* ctx, gpointer) {
  if (ctx->session != nullptr) return GST_RTSP_STS_OK;
  // The sessions it has made that are still in the pool: one torn down or expired is no longer.
  GList* sessions = gst_rtsp_client_session_filter(client, nullptr, nullptr);
  const guint held = g_list_length(sessions);
  g_list_free_full(sessions, g_object_unref);
  return held >= static_cast<guint>(RtspConnections::SESSIONS_PER_CONNECTION)
             ? GST_RTSP_STS_SERVICE_UNAVAILABLE
             : GST_RTSP_STS_OK;
}

void on_new_session(GstRTSPClient* client, GstRTSPSession* session, gpointer) {
  const Connection* connection = connection_of(client);
  if (connection == nullptr) return;
  gst_rtsp_session_set_timeout(session, connection->session_timeout);
  // GStreamer lets a session live 5 s past the timeout it announces to the player, by default.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(session), "extra-timeout") != nullptr)
    g_object_set(session, "extra-timeout", 0u, nullptr);
}

gboolean close_client(gpointer client) {
  gst_rtsp_client_close(GST_RTSP_CLIENT(client));
  return G_SOURCE_REMOVE;
}

// A player's UDP ports are let in from its SETUP on, before its first report.
void on_setup(GstRTSPClient*, GstRTSPContext* ctx, gpointer) {
  if (ctx->media == nullptr || ctx->trans == nullptr) return;
  add_udp_peers(ctx->media, udp_peers_of(*gst_rtsp_stream_transport_get_transport(ctx->trans)));
}

void close_after_answer(GstRTSPClient* client) {
  GSource* idle = g_idle_source_new();
  g_source_set_callback(idle, close_client, g_object_ref(client), g_object_unref);
  g_source_attach(idle, g_main_context_get_thread_default());
  g_source_unref(idle);
}

// Any answer but a 401 comes after the right password (or none is asked).
void note_answer(GstRTSPClient* client, GstRTSPContext*, GstRTSPMessage* message, gpointer) {
  Connection* connection = connection_of(client);
  GstRTSPStatusCode status = GST_RTSP_STS_OK;
  if (connection == nullptr || gst_rtsp_message_get_type(message) != GST_RTSP_MESSAGE_RESPONSE ||
      gst_rtsp_message_parse_response(message, &status, nullptr, nullptr) != GST_RTSP_OK ||
      status == GST_RTSP_STS_UNAUTHORIZED)
    return;
  connection->answered = true;
  if (connection->slot) connection->slot->proven();
}

// A refused connection's requests, but OPTIONS (GStreamer 1.22 frees a message on the stack when
// an OPTIONS is refused this way): 503 before any work is done for them.
GstRTSPStatusCode refuse_request(GstRTSPClient*, GstRTSPContext*, gpointer) {
  return GST_RTSP_STS_SERVICE_UNAVAILABLE;
}

// Whatever a refused connection is answered becomes 503, then the connection closes (on the
// loop's next turn, once the answer is written).
void refuse_response(GstRTSPClient* client, GstRTSPContext* ctx, GstRTSPMessage* message,
                     gpointer) {
  Connection* connection = connection_of(client);
  if (connection == nullptr || gst_rtsp_message_get_type(message) != GST_RTSP_MESSAGE_RESPONSE)
    return;
  gst_rtsp_message_init_response(message, GST_RTSP_STS_SERVICE_UNAVAILABLE,
                                 gst_rtsp_status_as_text(GST_RTSP_STS_SERVICE_UNAVAILABLE),
                                 ctx->request);
  if (connection->closing) return;
  connection->closing = true;
  close_after_answer(client);
}

// Whether the player has taken no byte for STALL_LIMIT while some waited for it; updates the
// connection's progress.
bool stalled(GstRTSPClient* client, Connection& connection, Clock::time_point now) {
  GstRTSPConnection* rtsp = gst_rtsp_client_get_connection(client);
  GSocket* socket = rtsp != nullptr ? gst_rtsp_connection_get_write_socket(rtsp) : nullptr;
  if (socket == nullptr) return false;
  const int fd = g_socket_get_fd(socket);
  int queued = 0;  // bytes sent and not acknowledged, or not sent yet
  tcp_info info{};
  socklen_t length = sizeof info;
  // Either fails only for a socket that is being closed anyway.
  if (ioctl(fd, SIOCOUTQ, &queued) != 0 ||
      getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
    return false;
  if (queued == 0 || info.tcpi_bytes_acked != connection.acked) {
    connection.acked = info.tcpi_bytes_acked;
    connection.progress = now;
    return false;
  }
  return now - connection.progress >= RtspConnections::STALL_LIMIT;
}

}  // namespace

RtspConnections::RtspConnections(GstRTSPServer* server, ClientSlots* slots,
                                 std::chrono::seconds session_timeout)
    : server_(server), slots_(slots), session_timeout_(session_timeout) {
  g_signal_connect(server, "client-connected", G_CALLBACK(on_client_connected), this);
  if (slots != nullptr) {
    // GStreamer answers a SETUP that would make one more session 503, before making it.
    GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(server);
    gst_rtsp_session_pool_set_max_sessions(pool, static_cast<guint>(slots->max()));
    g_object_unref(pool);
  }
}

void RtspConnections::on_client_connected(GstRTSPServer*, GstRTSPClient* client, gpointer data) {
  const auto* self = static_cast<RtspConnections*>(data);
  auto* connection = new Connection;
  connection->accepted = connection->progress = Clock::now();
  connection->session_timeout = static_cast<guint>(self->session_timeout_.count());
  if (self->slots_ != nullptr) {
    const gchar* ip = gst_rtsp_connection_get_ip(gst_rtsp_client_get_connection(client));
    connection->slot = self->slots_->take(ip != nullptr ? ip : "");
    connection->refused = connection->slot == nullptr;
  }
  g_object_set_data_full(G_OBJECT(client), CONNECTION_KEY, connection, delete_connection);
  // The connection closes when its last session goes (torn down or expired) rather than when the
  // player closes it, which a vanished player never does.
  g_object_set(client, "post-session-timeout", 0, nullptr);
  g_signal_connect(client, "closed", G_CALLBACK(on_closed), nullptr);
  g_signal_connect(client, "new-session", G_CALLBACK(on_new_session), nullptr);
  if (connection->refused) {
    for (const char* request :
         {"pre-describe-request", "pre-setup-request", "pre-play-request", "pre-pause-request",
          "pre-teardown-request", "pre-set-parameter-request", "pre-get-parameter-request",
          "pre-announce-request", "pre-record-request"})
      g_signal_connect(client, request, G_CALLBACK(refuse_request), nullptr);
    g_signal_connect(client, "send-message", G_CALLBACK(refuse_response), nullptr);
  } else {
    g_signal_connect(client, "send-message", G_CALLBACK(note_answer), nullptr);
    g_signal_connect(client, "pre-setup-request", G_CALLBACK(limit_sessions), nullptr);
    g_signal_connect(client, "setup-request", G_CALLBACK(on_setup), nullptr);
  }
}

GstRTSPFilterResult RtspConnections::check_client(GstRTSPServer*, GstRTSPClient* client, gpointer) {
  Connection* connection = connection_of(client);
  if (connection == nullptr) return GST_RTSP_FILTER_KEEP;
  const Clock::time_point now = Clock::now();
  if (connection->refused)
    return now - connection->accepted >= REFUSED_GRACE ? GST_RTSP_FILTER_REMOVE
                                                       : GST_RTSP_FILTER_KEEP;
  if (!connection->answered && now - connection->accepted >= FIRST_REQUEST_LIMIT)
    return GST_RTSP_FILTER_REMOVE;
  return stalled(client, *connection, now) ? GST_RTSP_FILTER_REMOVE : GST_RTSP_FILTER_KEEP;
}

void RtspConnections::tick() {
  GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(server_);
  gst_rtsp_session_pool_cleanup(pool);
  remove_empty_sessions(pool);
  g_object_unref(pool);
  // Only KEEP and REMOVE (which closes the connection): no list to free.
  gst_rtsp_server_client_filter(server_, check_client, this);
  look_at_sessions();
}

void RtspConnections::look_at_sessions() {
  std::map<std::string, int> counts;
  // The UDP peers of each media that has a session; a media without one keeps those it had until
  // it stops, with nobody left to keep alive.
  std::map<GstRTSPMedia*, std::vector<UdpPeer>> peers;
  GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(server_);
  GList* sessions = gst_rtsp_session_pool_filter(pool, nullptr, nullptr);
  for (GList* s = sessions; s != nullptr; s = s->next) {
    GList* medias = gst_rtsp_session_filter(GST_RTSP_SESSION(s->data), nullptr, nullptr);
    for (GList* m = medias; m != nullptr; m = m->next) {
      auto* session_media = GST_RTSP_SESSION_MEDIA(m->data);
      GstRTSPMedia* media = gst_rtsp_session_media_get_media(session_media);
      const auto* camera = static_cast<const char*>(g_object_get_data(G_OBJECT(media), CAMERA_KEY));
      if (camera != nullptr) ++counts[camera];
      std::vector<UdpPeer>& of_media = peers[media];
      GPtrArray* transports = gst_rtsp_session_media_get_transports(session_media);
      for (guint t = 0; t < transports->len; ++t) {
        // A stream that this session has not set up has none.
        auto* transport = static_cast<GstRTSPStreamTransport*>(transports->pdata[t]);
        if (transport == nullptr) continue;
        for (const UdpPeer& peer :
             udp_peers_of(*gst_rtsp_stream_transport_get_transport(transport)))
          of_media.push_back(peer);
      }
      g_ptr_array_unref(transports);
    }
    g_list_free_full(medias, g_object_unref);
  }
  // Under the pool's sessions' references: every media here is alive.
  for (auto& media : peers) set_udp_peers(media.first, std::move(media.second));
  g_list_free_full(sessions, g_object_unref);
  g_object_unref(pool);
  std::lock_guard<std::mutex> lock(counts_mutex_);
  counts_ = std::move(counts);
}

std::map<std::string, int> RtspConnections::sessions_per_camera() const {
  std::lock_guard<std::mutex> lock(counts_mutex_);
  return counts_;
}

void RtspConnections::end_guess(GstRTSPClient* client) {
  Connection* connection = connection_of(client);
  if (connection == nullptr) return close_after_answer(client);
  // Pipelined guesses are answered in one turn: the connection closes once.
  if (connection->answered || connection->closing) return;
  connection->closing = true;
  close_after_answer(client);
}

void RtspConnections::set_camera(GstRTSPMedia* media, const std::string& camera) {
  g_object_set_data_full(G_OBJECT(media), CAMERA_KEY, g_strdup(camera.c_str()), g_free);
}

}  // namespace hub
