/*
 * Feeds one camera's H.264 samples into a GStreamer pipeline that sends them to a server, and
 * builds a new pipeline after each failure. The thread in run() makes a pipeline, hands it over as
 * running_ under mutex_ and then waits on its bus. Samples arrive through take(), which pushes
 * into whatever running_ holds and drops them while it is empty. A pipeline leaves running_ under
 * the same lock before it is torn down, so take() cannot push into one that is gone.
 */
#include "hub/push/stream_push.h"

#include <gst/app/gstappsrc.h>

#include <algorithm>
#include <stdexcept>

#include "hub/base/log.h"

namespace hub {
namespace {

using Steady = std::chrono::steady_clock;

// A push that has gone this long without failing is taken to work again.
constexpr std::chrono::seconds kSettled{3};
// The samples queued for a slow server: about 3 s at 30 fps; beyond, the oldest go.
constexpr guint kQueued = 90;

// GstClockTime is unsigned, so a negative duration would turn into a huge time; take() drops
// samples from before first_ ahead of calling this.
GstClockTime nanoseconds(Steady::duration d) {
  return static_cast<GstClockTime>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

GstElement* make(const char* factory, const char* name) {
  GstElement* element = gst_element_factory_make(factory, name);
  if (!element) throw std::runtime_error(std::string("GStreamer has no ") + factory + " element");
  return element;
}

// What a bus message says went wrong.
std::string reason_of(GstMessage* message) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) return "the stream ended";
  GError* error = nullptr;
  gchar* debug = nullptr;
  gst_message_parse_error(message, &error, &debug);
  std::string reason = error ? error->message : "an error without a message";
  if (error) g_error_free(error);
  g_free(debug);
  return reason;
}

// Whether the sink has sent the server anything: both sinks keep their counts in "stats", whose
// byte counts are named so.
bool has_sent(GstElement* sink) {
  GstStructure* stats = nullptr;
  g_object_get(G_OBJECT(sink), "stats", &stats, nullptr);
  if (!stats) return false;
  bool sent = false;
  for (int i = 0; i < gst_structure_n_fields(stats); ++i) {
    const char* name = gst_structure_nth_field_name(stats, i);
    guint64 bytes = 0;
    if (std::string(name).find("bytes") != std::string::npos &&
        gst_structure_get_uint64(stats, name, &bytes) && bytes > 0)
      sent = true;
  }
  gst_structure_free(stats);
  return sent;
}

}  // namespace

StreamPush::StreamPush(PushTarget target, CameraEncoders& encoders)
    : target_(std::move(target)), encoders_(encoders) {
  GError* error = nullptr;
  if (!gst_init_check(nullptr, nullptr, &error)) {
    const std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    throw std::runtime_error("gst_init_check: " + message);
  }
  // Looked up before the thread starts, so a missing plugin fails the constructor instead of being
  // retried in run() like a server's outage.
  const std::vector<const char*> needed =
      target_.srt ? std::vector<const char*>{"appsrc", "h264parse", "mpegtsmux", "srtsink"}
                  : std::vector<const char*>{"appsrc", "h264parse", "flvmux", "rtmp2sink"};
  for (const char* element : needed)
    if (GstElementFactory* factory = gst_element_factory_find(element))
      gst_object_unref(factory);
    else
      throw std::runtime_error(std::string("GStreamer has no ") + element +
                               " element, which --push " + target_.text + " needs");
  // Both come last, after all the checks that throw, so those leave neither a thread nor a
  // registered sink behind. Samples that come before the first pipeline runs are dropped.
  thread_.start([this] { run(); });
  encoders_.add_sink(*this);
}

StreamPush::~StreamPush() {
  encoders_.remove_sink(*this);
  thread_.stop([this] {
    // Wakes the thread's wait on the bus.
    if (running_.pipeline)
      gst_element_post_message(running_.pipeline,
                               gst_message_new_application(GST_OBJECT(running_.pipeline),
                                                           gst_structure_new_empty("stop")));
  });
  end_pipeline(running_);
}

std::string StreamPush::start_pipeline(Pipeline& made) const {
  made.pipeline = gst_pipeline_new(nullptr);
  try {
    made.source = make("appsrc", "source");
    GstElement* parse = make("h264parse", nullptr);
    GstElement* mux = make(target_.srt ? "mpegtsmux" : "flvmux", nullptr);
    GstElement* sink = make(target_.srt ? "srtsink" : "rtmp2sink", "sink");
    // The URL is set as a property, never parsed as part of a pipeline's description.
    g_object_set(G_OBJECT(made.source), "is-live", TRUE, "format", GST_FORMAT_TIME, "max-buffers",
                 static_cast<guint64>(kQueued), "leaky-type", 2 /* downstream: the oldest go */,
                 nullptr);
    // The parameter sets before every key frame, for a server or player that joins late.
    g_object_set(G_OBJECT(parse), "config-interval", -1, nullptr);
    // The two sinks name their address property differently.
    if (target_.srt) {
      g_object_set(G_OBJECT(sink), "uri", target_.url.c_str(), nullptr);
    } else {
      g_object_set(G_OBJECT(sink), "location", target_.url.c_str(), nullptr);
      // A live connection cannot be rewound, so the muxer must not count on going back to write an
      // index or a duration.
      g_object_set(G_OBJECT(mux), "streamable", TRUE, nullptr);
    }
    // Without sync, buffers go out as they arrive, not at their timestamps; without async,
    // reaching PLAYING does not wait for a first buffer, which take() can only push later.
    g_object_set(G_OBJECT(sink), "sync", FALSE, "async", FALSE, nullptr);
    // The reference end_pipeline gives back, beside the one the bin takes over. When a later
    // make() throws, made.source still has its first reference, and end_pipeline drops that one.
    gst_object_ref(made.source);
    gst_bin_add_many(GST_BIN(made.pipeline), made.source, parse, mux, sink, nullptr);
    if (!gst_element_link_many(made.source, parse, mux, sink, nullptr))
      return "the push's elements do not link";
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  // Only an immediate refusal shows here; a connection that fails later is an error on the bus,
  // read by run().
  if (gst_element_set_state(made.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return "the pipeline does not start";
  return {};
}

void StreamPush::end_pipeline(Pipeline& pipeline) {
  if (!pipeline.pipeline) return;
  // GStreamer wants an element in the NULL state before its last reference goes; this also ends
  // its streaming threads.
  gst_element_set_state(pipeline.pipeline, GST_STATE_NULL);
  if (pipeline.source) gst_object_unref(pipeline.source);
  gst_object_unref(pipeline.pipeline);
  pipeline = {};
}

void StreamPush::run() {
  std::chrono::seconds delay{1};
  bool outage = false;
  for (;;) {
    Pipeline made;
    std::string failure = start_pipeline(made);
    GstBus* bus = gst_element_get_bus(made.pipeline);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A stop during start_pipeline found no running_ to post its message to; without this look
      // the wait on the bus could last for good.
      if (thread_.stopping()) failure = "stopping";
      if (failure.empty()) {
        running_ = made;
        started_ = false;
        need_key_ = true;
      }
    }
    // A server joining a running stream waits for its next key frame: one now.
    if (failure.empty()) encoders_.key_frame_at(target_.camera, Steady::now());
    const auto types =
        static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS | GST_MESSAGE_APPLICATION);
    bool settled = false;
    while (failure.empty()) {
      // Until settled, the wait ends every 3 s to look at the sink's byte counts; after that only
      // a message ends it.
      GstMessage* message = gst_bus_timed_pop_filtered(
          bus, settled ? GST_CLOCK_TIME_NONE : nanoseconds(kSettled), types);
      if (!message) {  // kSettled without a failure
        GstElement* sink = gst_bin_get_by_name(GST_BIN(made.pipeline), "sink");
        const bool sent = sink && has_sent(sink);
        if (sink) gst_object_unref(sink);
        // Silence alone proves nothing: the sink may still be connecting, or the camera may have
        // sent no key frame yet.
        if (!sent) continue;  // not through yet
        settled = true;
        // Reset only once bytes have gone out, so a server that accepts and soon drops each
        // connection still meets growing delays.
        delay = std::chrono::seconds(1);
        if (outage) log_info("push", "%s: pushing again", target_.text.c_str());
        outage = false;
        continue;
      }
      const bool stop = GST_MESSAGE_TYPE(message) == GST_MESSAGE_APPLICATION;
      failure = stop ? "stopping" : reason_of(message);
      gst_message_unref(message);
    }
    gst_object_unref(bus);
    std::unique_lock<std::mutex> lock(mutex_);
    if (running_.pipeline == made.pipeline) running_ = {};
    // Stopping a pipeline can take a moment, and take() would wait for the lock meanwhile.
    lock.unlock();
    end_pipeline(made);
    lock.lock();
    if (thread_.stopping()) return;
    if (!outage)
      log_warning("push", "%s: %s; trying again, every 1 s to 60 s (said once)",
                  target_.text.c_str(), failure.c_str());
    outage = true;
    thread_.wait_for(lock, delay, [] { return false; });
    if (thread_.stopping()) return;
    // The waits are 1, 2, 4, 8, 16, 32 and then 60 s, as 64 is cut.
    delay = std::min(delay * 2, std::chrono::seconds(60));
  }
}

void StreamPush::take(std::shared_ptr<const H264Sample> sample) {
  if (sample->camera_id != target_.camera) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!running_.source) return;
  if (need_key_) {
    // Frames before a key frame cannot be decoded by a receiver that joins here.
    if (!sample->key) return;
    need_key_ = false;
    // A new camera's encoder has parameter sets of its own.
    gst_app_src_set_caps(GST_APP_SRC(running_.source), sample->caps.get());
  }
  if (!started_) {
    started_ = true;
    first_ = sample->completed;
  }
  // forget() leaves first_ as it is, so a sample that completed before it may still come, and its
  // time would be negative.
  if (sample->completed < first_) return;
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, sample->bytes.size(), nullptr);
  gst_buffer_fill(buffer, 0, sample->bytes.data(), sample->bytes.size());
  // With first_ at 10.0 s, a sample completed at 10.5 s gets 500000000 ns.
  GST_BUFFER_PTS(buffer) = GST_BUFFER_DTS(buffer) = nanoseconds(sample->completed - first_);
  if (!sample->key) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  // The appsrc takes over the buffer, so it is not released here; a full queue drops its oldest
  // instead of blocking under the lock.
  gst_app_src_push_buffer(GST_APP_SRC(running_.source), buffer);
}

void StreamPush::forget(const std::string& camera_id) {
  if (camera_id != target_.camera) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // The pipeline and its time 0 stay; the next key frame brings new caps and the stream's times
  // run on.
  need_key_ = true;
}

}  // namespace hub
