#include "hub/webrtc/whep_sessions.h"

#define GST_USE_UNSTABLE_API  // webrtcbin's library says its API may change
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <utility>

#include "hub/base/log.h"

namespace hub {
namespace {

using std::chrono::steady_clock;

WebAnswer text_answer(int status, const std::string& body) {
  return {status, "text/plain", body + "\n", {}};
}

// A session's id: 128 random bits, so that its Location cannot be guessed.
std::string random_id() {
  std::random_device random;
  std::string id;
  char hex[9];
  for (int i = 0; i < 4; ++i) {
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(random()));
    id += hex;
  }
  return id;
}

// A promise waited for with a deadline: webrtcbin replies on its own thread, and a reply that
// never comes must not hold the sessions' thread.
class Reply {
 public:
  Reply() : state_(std::make_shared<State>()) {
    promise_ = gst_promise_new_with_change_func(
        [](GstPromise*, gpointer data) {
          auto& state = **static_cast<std::shared_ptr<State>*>(data);
          std::lock_guard<std::mutex> lock(state.mutex);
          state.replied = true;
          state.changed.notify_all();
        },
        new std::shared_ptr<State>(state_),
        [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
  }
  ~Reply() { gst_promise_unref(promise_); }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  GstPromise* promise() const { return promise_; }
  // The reply (owned by the promise, possibly none), or an error said in `error`.
  const GstStructure* wait(steady_clock::time_point deadline, const char* step,
                           std::string& error) {
    {
      std::unique_lock<std::mutex> lock(state_->mutex);
      if (!state_->changed.wait_until(lock, deadline, [this] { return state_->replied; })) {
        gst_promise_interrupt(promise_);
        error = std::string(step) + " took too long";
        return nullptr;
      }
    }
    if (gst_promise_wait(promise_) != GST_PROMISE_RESULT_REPLIED) {
      error = std::string(step) + " was interrupted";
      return nullptr;
    }
    const GstStructure* reply = gst_promise_get_reply(promise_);
    if (reply && gst_structure_has_field(reply, "error")) {
      GError* failure = nullptr;
      gst_structure_get(reply, "error", G_TYPE_ERROR, &failure, nullptr);
      error = std::string(step) + ": " + (failure ? failure->message : "failed");
      if (failure) g_error_free(failure);
      return nullptr;
    }
    return reply;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool replied = false;
  };
  std::shared_ptr<State> state_;
  GstPromise* promise_;
};

std::int64_t ticks(steady_clock::time_point at) { return at.time_since_epoch().count(); }

// Whether the answer's first video line was accepted (a port other than 0).
bool video_accepted(const GstSDPMessage* answer) {
  for (guint m = 0; m < gst_sdp_message_medias_len(answer); ++m) {
    const GstSDPMedia* media = gst_sdp_message_get_media(answer, m);
    if (media->media && std::string(media->media) == "video")
      return gst_sdp_media_get_port(media) != 0;
  }
  return false;
}

// The samples' caps with their level, from the parameter sets (AVCDecoderConfigurationRecord's
// fourth byte): the payloader takes only the levels that the offer's profile-level-id allows,
// and caps without one are none of them.
GstCaps* with_level(GstCaps* stream) {
  GstCaps* caps = gst_caps_copy(stream);
  GstStructure* structure = gst_caps_get_structure(caps, 0);
  const GValue* value = gst_structure_get_value(structure, "codec_data");
  GstBuffer* record =
      value && GST_VALUE_HOLDS_BUFFER(value) ? gst_value_get_buffer(value) : nullptr;
  guint8 head[4];
  if (record && gst_buffer_extract(record, 0, head, 4) == 4) {
    const unsigned idc = head[3];
    const std::string level = idc == 9 ? "1b"
                              : idc % 10 == 0
                                  ? std::to_string(idc / 10)
                                  : std::to_string(idc / 10) + "." + std::to_string(idc % 10);
    gst_structure_set(structure, "level", G_TYPE_STRING, level.c_str(), nullptr);
  }
  return caps;
}

}  // namespace

struct WhepSessions::Session {
  std::string id;
  std::string camera;
  std::unique_ptr<ClientSlots::Slot> slot;
  // Made on the sessions' thread; the pipeline's elements are read under mutex_ by take().
  GstElement* pipeline = nullptr;
  GstElement* source = nullptr;
  GstElement* webrtc = nullptr;
  std::shared_ptr<GstCaps> stream;  // the samples' caps the source was last given, under mutex_
  bool answered = false;            // the sessions' thread's own
  bool feeding = false;             // under mutex_: connected, given its camera's samples
  const char* ending = nullptr;     // under mutex_: why it is to end, once it is
  // When its client last sent anything (RTCP, DTLS), in steady ticks; set from GStreamer's
  // threads.
  std::atomic<std::int64_t> heard{0};

  ~Session() {
    if (pipeline) {
      gst_element_set_state(pipeline, GST_STATE_NULL);
      gst_object_unref(pipeline);
    }
  }
};

WhepSessions::WhepSessions(CameraEncoders& encoders, ClientSlots& slots,
                           std::vector<IceServer> ice_servers, WhepLimits limits,
                           const Clock& clock)
    : encoders_(encoders),
      slots_(slots),
      ice_servers_(std::move(ice_servers)),
      limits_(limits),
      clock_(clock) {
  gst_init(nullptr, nullptr);
  for (const char* element :
       {"webrtcbin", "nicesrc", "rtph264pay", "capssetter", "appsrc", "dtlssrtpenc"}) {
    GstElementFactory* factory = gst_element_factory_find(element);
    if (!factory)
      throw std::runtime_error(std::string("GStreamer has no ") + element +
                               " (gstreamer1.0-nice, gstreamer1.0-plugins-bad and -good)");
    gst_object_unref(factory);
  }
  encoders_.add_sink(*this, CameraEncoders::Wants::chosen_cameras);
  thread_ = std::thread([this] { run(); });
}

WhepSessions::~WhepSessions() {
  stop();
  encoders_.remove_sink(*this);
}

void WhepSessions::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void WhepSessions::offer(const std::string& camera, const std::string& location_base,
                         std::string sdp, std::function<void(WebAnswer)> done) {
  std::string error;
  const auto offer = read_whep_offer(sdp, error);
  if (!offer) return done(text_answer(400, error));
  auto session = std::make_shared<Session>();
  session->id = random_id();
  session->camera = camera;
  std::string refusal;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    int of_camera = 0;
    for (const auto& [id, other] : sessions_) of_camera += other->camera == camera;
    if (stopping_)
      refusal = "frame-hub is stopping.";
    else if (static_cast<int>(sessions_.size()) >= limits_.all)
      refusal = "frame-hub serves at most " + std::to_string(limits_.all) +
                " WebRTC sessions at once; try again later.";
    else if (of_camera >= limits_.per_camera)
      refusal = "frame-hub serves at most " + std::to_string(limits_.per_camera) +
                " WebRTC sessions of one camera at once; try again later.";
    else if (!(session->slot = slots_.take()))
      refusal = "frame-hub serves at most " + std::to_string(slots_.max()) +
                " clients at once (--max-clients); try again later.";
    if (refusal.empty()) {
      sessions_[session->id] = session;
      const std::string location = location_base + "/" + session->id;
      // The bound counts from the offer, however many wait before it.
      const auto deadline = steady_clock::now() + limits_.answer_within;
      jobs_.push_back([this, session, offer = *offer, sdp = std::move(sdp), location, done,
                       deadline] { start(session, offer, sdp, location, done, deadline); });
    }
  }
  if (!refusal.empty()) return done(text_answer(503, refusal));
  wake_.notify_all();
}

bool WhepSessions::end(const std::string& camera, const std::string& id) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = sessions_.find(id);
    if (found == sessions_.end() || found->second->camera != camera) return false;
    if (!found->second->ending) found->second->ending = "its client ended it";
  }
  wake_.notify_all();
  return true;
}

std::map<std::string, int> WhepSessions::sessions() const {
  std::map<std::string, int> counts;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [id, session] : sessions_) ++counts[session->camera];
  return counts;
}

void WhepSessions::take(std::shared_ptr<const H264Sample> sample) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [id, session] : sessions_) {
    if (!session->feeding || session->camera != sample->camera_id) continue;
    GstAppSrc* source = GST_APP_SRC(session->source);
    if (session->stream != sample->caps) {
      session->stream = sample->caps;
      GstCaps* caps = with_level(sample->caps.get());
      gst_app_src_set_caps(source, caps);
      gst_caps_unref(caps);
    }
    GstBuffer* buffer = gst_buffer_new_memdup(sample->bytes.data(), sample->bytes.size());
    if (!sample->key) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    // Never blocks: a client that falls behind loses the oldest samples (leaky-type).
    gst_app_src_push_buffer(source, buffer);
  }
}

void WhepSessions::forget(const std::string& camera_id) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, session] : sessions_)
      if (session->camera == camera_id && !session->ending) session->ending = "its camera left";
  }
  wake_.notify_all();
}

void WhepSessions::run() {
  // How often the sessions' connections are looked at while there are any: a session starts
  // its video within this of connecting. With none, the thread sleeps until an offer comes.
  constexpr auto kTick = std::chrono::milliseconds(50);
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (jobs_.empty() && sessions_.empty())
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    else if (jobs_.empty())
      wake_.wait_for(lock, kTick);
    while (!jobs_.empty() && !stopping_) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
    std::vector<std::shared_ptr<Session>> watched;
    for (const auto& [id, session] : sessions_) watched.push_back(session);
    lock.unlock();
    for (const auto& session : watched) watch(session);
    lock.lock();
  }
  // Offers still queued are answered; every session ends.
  auto jobs = std::move(jobs_);
  auto left = std::move(sessions_);
  lock.unlock();
  for (auto& job : jobs) job();
  for (auto& [id, session] : left) close(session, "frame-hub stops");
}

void WhepSessions::start(const std::shared_ptr<Session>& session, const WhepOffer& offer,
                         const std::string& sdp, const std::string& location, const Done& done,
                         steady_clock::time_point deadline) {
  const auto refuse = [&](int status, const std::string& why) {
    log_warning("webrtc", "camera %s: no WebRTC session: %s", session->camera.c_str(), why.c_str());
    close(session, nullptr);
    done(text_answer(status, "No WebRTC session: " + why + "."));
  };
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return refuse(503, "frame-hub is stopping");
  }
  if (steady_clock::now() >= deadline - limits_.answer_within / 2)
    return refuse(503, "the offers before it took too long; try again");

  GstElement* pipeline = gst_pipeline_new(nullptr);
  session->pipeline = pipeline;
  GstElement* source = gst_element_factory_make("appsrc", nullptr);
  GstElement* pay = gst_element_factory_make("rtph264pay", nullptr);
  GstElement* filter = gst_element_factory_make("capssetter", nullptr);
  GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!source || !pay || !filter || !webrtc) return refuse(500, "GStreamer's elements are missing");
  gst_bin_add_many(GST_BIN(pipeline), source, pay, filter, webrtc, nullptr);
  // A live source stamped as it is fed; at most a few seconds of video queued for a client
  // that falls behind, the oldest dropped.
  g_object_set(source, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE,
               "max-bytes", static_cast<guint64>(256 * 1024), "block", FALSE, "leaky-type",
               GST_APP_LEAKY_TYPE_DOWNSTREAM, nullptr);
  // The parameter sets before every key frame, each frame sent as soon as it is made.
  g_object_set(pay, "config-interval", -1, "pt", static_cast<guint>(offer.payload), nullptr);
  gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
  // webrtcbin matches the offer's video line to the transceiver whose caps carry the offer's
  // profile-level-id, and then takes no other: the payloader's caps, which carry the stream's
  // (42c015, level 2.1 at 160x120), are given the offer's. The stream's level is below the
  // offer's, so the client decodes it.
  GstCaps* caps = gst_caps_new_simple("application/x-rtp", "profile-level-id", G_TYPE_STRING,
                                      offer.profile_level_id.c_str(), nullptr);
  g_object_set(filter, "caps", caps, "join", TRUE, "replace", FALSE, nullptr);
  GstCaps* preferred = gst_caps_new_simple(
      "application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING, "H264",
      "clock-rate", G_TYPE_INT, 90000, "payload", G_TYPE_INT, offer.payload, "packetization-mode",
      G_TYPE_STRING, "1", "profile-level-id", G_TYPE_STRING, offer.profile_level_id.c_str(),
      nullptr);
  gst_caps_unref(caps);
  gst_util_set_object_arg(G_OBJECT(webrtc), "bundle-policy", "max-bundle");
  bool stun_set = false;
  for (const IceServer& server : ice_servers_) {
    const std::string uri = ice_server_uri(server);
    if (server.kind == IceServer::Kind::kStun) {
      if (!stun_set) g_object_set(webrtc, "stun-server", uri.c_str(), nullptr);
      stun_set = true;
    } else {
      gboolean added = FALSE;
      g_signal_emit_by_name(webrtc, "add-turn-server", uri.c_str(), &added);
      if (!added)
        log_warning("webrtc", "webrtcbin refused the TURN server %s:%u", server.host.c_str(),
                    static_cast<unsigned>(server.port));
    }
  }
  if (!gst_element_link_many(source, pay, filter, nullptr))
    return refuse(500, "the payloader does not link");
  GstPad* sink = gst_element_request_pad_simple(webrtc, "sink_%u");
  GstPad* out = gst_element_get_static_pad(filter, "src");
  const bool linked = sink && gst_pad_link(out, sink) == GST_PAD_LINK_OK;
  if (sink) {
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_object_get(sink, "transceiver", &transceiver, nullptr);
    if (transceiver) {
      g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                   "codec-preferences", preferred, nullptr);
      gst_object_unref(transceiver);
    }
    gst_object_unref(sink);
  }
  gst_object_unref(out);
  gst_caps_unref(preferred);
  if (!linked) return refuse(500, "webrtcbin takes no video");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    session->source = source;
    session->webrtc = webrtc;
  }
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return refuse(500, "the session's pipeline does not start");

  std::string error;
  GstSDPMessage* message = nullptr;
  gst_sdp_message_new(&message);
  gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()),
                               static_cast<guint>(sdp.size()), message);
  GstWebRTCSessionDescription* remote =
      gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, message);
  {
    Reply set;
    g_signal_emit_by_name(webrtc, "set-remote-description", remote, set.promise());
    gst_webrtc_session_description_free(remote);
    set.wait(deadline, "setting the offer", error);
  }
  if (!error.empty()) return refuse(400, error);
  GstWebRTCSessionDescription* local = nullptr;
  {
    Reply made;
    g_signal_emit_by_name(webrtc, "create-answer", nullptr, made.promise());
    const GstStructure* reply = made.wait(deadline, "making the answer", error);
    if (reply)
      gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &local, nullptr);
    if (!reply && error.empty()) error = "webrtcbin made no answer";
  }
  if (!local)
    return refuse(error.find("too long") != std::string::npos ? 503 : 400,
                  error.empty() ? "webrtcbin made no answer" : error);
  const bool accepted = video_accepted(local->sdp);
  if (accepted) {
    Reply set;
    g_signal_emit_by_name(webrtc, "set-local-description", local, set.promise());
    set.wait(deadline, "setting the answer", error);
  }
  gst_webrtc_session_description_free(local);
  if (!accepted) return refuse(400, "the offer's video takes nothing the hub sends");
  if (!error.empty()) return refuse(503, error);

  // The client's packets, whatever they are, as they reach ICE's sources: a client that sends
  // none for limits_.idle has gone.
  session->heard = ticks(clock_.steady());
  GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(webrtc));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory && std::string(GST_OBJECT_NAME(factory)) == "nicesrc") {
      GstPad* pad = gst_element_get_static_pad(element, "src");
      gst_pad_add_probe(
          pad,
          static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
          [](GstPad*, GstPadProbeInfo*, gpointer data) {
            auto* self = static_cast<std::pair<Session*, const Clock*>*>(data);
            self->first->heard = ticks(self->second->steady());
            return GST_PAD_PROBE_OK;
          },
          new std::pair<Session*, const Clock*>(session.get(), &clock_),
          [](gpointer data) { delete static_cast<std::pair<Session*, const Clock*>*>(data); });
      gst_object_unref(pad);
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(elements);

  // Non-trickle: the answer carries the candidates, once gathered; one gathered through a server
  // that does not answer is cut short, with those found so far.
  const auto gathered_by = deadline - limits_.answer_within / 4;
  for (;;) {
    GstWebRTCICEGatheringState gathering = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(webrtc, "ice-gathering-state", &gathering, nullptr);
    if (gathering == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE || steady_clock::now() >= gathered_by)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  GstWebRTCSessionDescription* answer = nullptr;
  g_object_get(webrtc, "local-description", &answer, nullptr);
  if (!answer) return refuse(500, "webrtcbin lost its answer");
  gchar* text = gst_sdp_message_as_text(answer->sdp);
  std::string body(text);
  g_free(text);
  gst_webrtc_session_description_free(answer);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (session->ending) {
      const char* why = session->ending;
      // Ended before it was answered: its camera left, or the hub stops.
      return refuse(503, why);
    }
  }
  session->answered = true;
  log_info("webrtc", "camera %s: WebRTC session %s", session->camera.c_str(), session->id.c_str());
  done({201, "application/sdp", std::move(body), {{"Location", location}}});
}

void WhepSessions::watch(const std::shared_ptr<Session>& session) {
  if (!session->answered) return;
  const char* ending;
  bool feeding;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ending = session->ending;
    feeding = session->feeding;
  }
  if (ending) return close(session, ending);
  // A pipeline that failed (a caps it could not take, a send that failed) ends its session.
  GstBus* bus = gst_element_get_bus(session->pipeline);
  GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
  gst_object_unref(bus);
  if (message) {
    GError* failure = nullptr;
    gst_message_parse_error(message, &failure, nullptr);
    log_error("webrtc", "camera %s: WebRTC session %s: %s", session->camera.c_str(),
              session->id.c_str(), failure ? failure->message : "its pipeline failed");
    if (failure) g_error_free(failure);
    gst_message_unref(message);
    return close(session, "its pipeline failed");
  }
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  GstWebRTCICEConnectionState ice = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
  g_object_get(session->webrtc, "connection-state", &state, "ice-connection-state", &ice, nullptr);
  if (state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED ||
      ice == GST_WEBRTC_ICE_CONNECTION_STATE_FAILED)
    return close(session, "its connection failed");
  if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED)
    return close(session, "its connection closed");
  if (clock_.steady() - steady_clock::time_point(steady_clock::duration(session->heard.load())) >
      limits_.idle)
    return close(session, "its client has sent nothing for a while");
  if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED && !feeding) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      session->feeding = true;
    }
    // The camera's samples from a key frame on: the first session of a camera starts wanting
    // it, a later one asks for a key frame (which the others get too).
    if (feeding_[session->camera]++ == 0)
      encoders_.want(*this, session->camera);
    else
      encoders_.key_frame_for(*this, session->camera);
  }
}

void WhepSessions::close(const std::shared_ptr<Session>& session, const char* why) {
  bool feeding;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    feeding = session->feeding;
    session->feeding = false;
    sessions_.erase(session->id);
  }
  if (feeding && --feeding_[session->camera] == 0) {
    feeding_.erase(session->camera);
    encoders_.stop_wanting(*this, session->camera);
  }
  if (session->pipeline) {
    gst_element_set_state(session->pipeline, GST_STATE_NULL);
    gst_object_unref(session->pipeline);
    session->pipeline = nullptr;
  }
  if (why && session->answered)
    log_info("webrtc", "camera %s: WebRTC session %s ended: %s", session->camera.c_str(),
             session->id.c_str(), why);
  session->slot.reset();
}

}  // namespace hub
