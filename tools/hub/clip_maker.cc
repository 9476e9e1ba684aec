/*
 * Turns live frames into an MP4 for each motion event. publish() feeds a camera's Encoder, whose
 * streaming thread stores encoded samples and drops those older than the pre-roll; started() holds
 * back that dropping, and ended() queues a job for the maker's thread, which copies the samples,
 * muxes them and calls `deliver`. The same thread makes the encoders of new cameras. ClipMaker's
 * mutex guards its maps and queue, an Encoder's mutex its samples; where both are held,
 * ClipMaker's is taken first.
 */
#include "hub/clip_maker.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace hub {
namespace {

using Steady = std::chrono::steady_clock;

GstClockTime nanoseconds(Steady::duration d) {
  return static_cast<GstClockTime>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// A pipeline from a launch line; throws naming GStreamer's message.
GstElement* launch(const std::string& line) {
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(line.c_str(), &error);
  if (error) {
    const std::string message = error->message;
    g_error_free(error);
    if (pipeline) gst_object_unref(pipeline);
    throw std::runtime_error("gst_parse_launch: " + message);
  }
  return pipeline;
}

}  // namespace

// One encoded sample: an access unit of H.264 (AVC), its time on the encoder's timeline.
struct Sample {
  GstClockTime pts = 0;
  bool key = false;
  std::string bytes;
};

// What the muxer is asked: one event's samples, and their caps (with the stream's parameter
// sets).
struct ClipMaker::Job {
  // `start` is wall-clock time and only goes on to `deliver`; `from` and `to` select the samples.
  // Sharing the encoder keeps its samples alive if forget() drops the camera before the job's
  // turn.
  std::string camera;
  std::chrono::system_clock::time_point start{};
  std::shared_ptr<Encoder> encoder;
  GstClockTime from = 0, to = 0;  // on the encoder's timeline
};

// One camera's encoder and its recent output. push() runs on the publishing side, take() on the
// streaming thread and samples() on the maker's thread. The caps fix the picture's size at
// construction, so later frames must have the same size.
class ClipMaker::Encoder {
 public:
  Encoder(const cv::Mat& picture, Steady::time_point origin, std::chrono::milliseconds pre_roll)
      : origin_(origin), pre_roll_(nanoseconds(pre_roll)) {
    // The frames' times are the camera's (PTS from their completion); the rate in the caps is
    // nominal, for the encoder's rate control.
    pipeline_ = launch(
        "appsrc name=source is-live=true format=time do-timestamp=false max-buffers=4 "
        "leaky-type=downstream caps=video/x-raw,format=BGR,width=" +
        std::to_string(picture.cols) + ",height=" + std::to_string(picture.rows) +
        ",framerate=30/1 ! videoconvert ! x264enc tune=zerolatency speed-preset=ultrafast "
        "bframes=0 key-int-max=15 threads=1 ! video/x-h264,profile=constrained-baseline ! "
        "h264parse ! "
        "video/x-h264,stream-format=avc,alignment=au ! appsink name=sink sync=false");
    source_ = gst_bin_get_by_name(GST_BIN(pipeline_), "source");
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = [](GstAppSink* from, gpointer self) {
      static_cast<Encoder*>(self)->take(gst_app_sink_pull_sample(from));
      return GST_FLOW_OK;
    };
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
    gst_object_unref(sink);
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      // The destructor does not run when the constructor throws, so the references are given back
      // here.
      gst_object_unref(source_);
      gst_object_unref(pipeline_);
      throw std::runtime_error("the clips' encoder does not start");
    }
  }

  ~Encoder() {
    // Stops the streaming thread first, so that take() is not running when the samples, the caps
    // and the mutex go.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(source_);
    gst_object_unref(pipeline_);
    if (caps_) gst_caps_unref(caps_);
  }

  static void release(gpointer frame) {
    delete static_cast<std::shared_ptr<const CameraFrame>*>(frame);
  }

  void push(const std::shared_ptr<const CameraFrame>& frame) {
    if (frame->completed < origin_) return;
    const auto since_key = frame->completed - last_key_;
    // key-int-max counts frames, so a slow camera needs key frames by time too: at 5 frames a
    // second, 15 frames last 3 s. With frames at 0, 200, 400 and 600 ms, the one at 600 ms is the
    // first at least 500 ms after the last key frame, and the request goes in ahead of it.
    if (fed_ && since_key >= kKeyFrameEvery) {
      gst_element_send_event(
          source_, gst_video_event_new_downstream_force_key_unit(
                       GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE, TRUE, 0));
      last_key_ = frame->completed;
    }
    if (!fed_) last_key_ = frame->completed;
    fed_ = true;
    const cv::Mat& picture = frame->picture;
    const gsize size = picture.total() * picture.elemSize();
    // Wraps the picture's own bytes without copying them. The shared_ptr on the heap keeps the
    // frame alive until release(), and the read-only flag keeps elements from writing into it. The
    // size counts rows without gaps, so the picture must be continuous.
    GstBuffer* buffer = gst_buffer_new_wrapped_full(
        GST_MEMORY_FLAG_READONLY, const_cast<uchar*>(picture.data), size, 0, size,
        new std::shared_ptr<const CameraFrame>(frame), release);
    GST_BUFFER_PTS(buffer) = time_of(frame->completed);
    // Does not wait for the encoder: when four frames are queued, appsrc drops the oldest, as
    // max-buffers and leaky-type ask. It takes ownership of the buffer.
    gst_app_src_push_buffer(GST_APP_SRC(source_), buffer);
  }

  // Times before the origin become 0: with a pre-roll of 5 s, an event 2 s after the origin would
  // start at -3 s and gets 0.
  GstClockTime time_of(Steady::time_point at) const {
    return at <= origin_ ? 0 : nanoseconds(at - origin_);
  }

  // Keeps every sample from `from` on (an event's pre-roll) until release(); several events of
  // one camera do not overlap.
  void hold_from(GstClockTime from) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_from_ = from;
  }

  // The samples from the key frame at or before `from` to `to`, with their caps; waits up to
  // a second for the encoder to reach `to`. Lets go of the hold.
  std::vector<Sample> samples(GstClockTime from, GstClockTime to, GstCaps** caps) {
    std::unique_lock<std::mutex> lock(mutex_);
    // After a second it goes on with what there is, since a camera that went quiet may never reach
    // `to`.
    arrived_.wait_for(lock, std::chrono::seconds(1),
                      [&] { return !samples_.empty() && samples_.back().pts >= to; });
    // Let go under the same lock as the copying below, so trim() cannot drop the event's samples
    // in between.
    held_from_.reset();
    // With key frames at 0, 500 and 1000 ms and `from` at 700 ms, this picks the one at 500 ms.
    // With none early enough it stays at the oldest sample.
    std::size_t first = 0;
    for (std::size_t i = 0; i < samples_.size(); ++i)
      if (samples_[i].key && samples_[i].pts <= from) first = i;
    std::vector<Sample> taken;
    for (std::size_t i = first; i < samples_.size() && samples_[i].pts <= to; ++i)
      taken.push_back(samples_[i]);
    *caps = caps_ ? gst_caps_ref(caps_) : nullptr;
    return taken;
  }

  std::size_t held_bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t bytes = 0;
    for (const auto& s : samples_) bytes += s.bytes.size();
    return bytes;
  }

 private:
  // On GStreamer's streaming thread.
  void take(GstSample* sample) {
    if (!sample) return;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      Sample s;
      // The encoder shifts its output's times (x264enc by 1000 hours, to keep decoding times
      // positive): the first sample is the first frame's, at 0.
      if (!shift_) shift_ = GST_BUFFER_PTS(buffer);
      s.pts = GST_BUFFER_PTS(buffer) - *shift_;
      s.key = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
      s.bytes.assign(reinterpret_cast<const char*>(map.data), map.size);
      gst_buffer_unmap(buffer, &map);
      std::lock_guard<std::mutex> lock(mutex_);
      if (!caps_)
        if (GstCaps* caps = gst_sample_get_caps(sample)) caps_ = gst_caps_ref(caps);
      samples_.push_back(std::move(s));
      trim();
    }
    gst_sample_unref(sample);
    arrived_.notify_all();
  }

  // Drops what comes before the latest key frame at or before the pre-roll (or the hold).
  void trim() {
    // Needs the lock and at least one sample. With a pre-roll of 5 s and the newest sample at 12
    // s, the cutoff is 7 s; of key frames at 6.6 and 7.1 s, the one at 6.6 s becomes the oldest
    // kept, so the whole pre-roll can be decoded. A hold can only move the cutoff back, so samples
    // pile up while an event lasts.
    const GstClockTime newest = samples_.back().pts;
    GstClockTime cutoff = newest > pre_roll_ ? newest - pre_roll_ : 0;
    if (held_from_ && *held_from_ < cutoff) cutoff = *held_from_;
    std::size_t keep = 0;
    for (std::size_t i = 0; i < samples_.size() && samples_[i].pts <= cutoff; ++i)
      if (samples_[i].key) keep = i;
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(keep));
  }

  const Steady::time_point origin_;
  const GstClockTime pre_roll_;
  GstElement* pipeline_ = nullptr;
  GstElement* source_ = nullptr;
  bool fed_ = false;  // publish() side only
  Steady::time_point last_key_{};

  mutable std::mutex mutex_;  // guards what follows, shared with the streaming thread
  std::condition_variable arrived_;
  std::deque<Sample> samples_;
  std::optional<GstClockTime> held_from_;
  std::optional<GstClockTime> shift_;
  GstCaps* caps_ = nullptr;
};

namespace {

// An MP4 of `samples` (H.264 as `caps` says), through mp4mux into a file of our own that is
// read back and removed.
std::string mp4_of(const std::vector<Sample>& samples, GstCaps* caps) {
  // `samples` must not be empty. Without fragments, mp4mux goes back to fill in sizes, so it needs
  // a file that can seek. mkstemp reserves the name, and filesink opens the file again by that
  // name.
  char path[] = "/tmp/frame-hub-clip-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error(std::string("mkstemp: ") + std::strerror(errno));
  close(fd);
  GstElement* pipeline =
      launch(std::string("appsrc name=source format=time ! video/x-h264 ! mp4mux ! "
                         "filesink location=") +
             path);
  GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), "source");
  gst_app_src_set_caps(GST_APP_SRC(source), caps);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  // Times are shifted to start at 0 and a duration runs to the next sample: 7.0, 7.2 and 7.6 s
  // become 0, 0.2 and 0.6 s, lasting 0.2, 0.4 and, with no next one, 1/30 s. Decoding and
  // presentation times are equal because the encoder makes no B-frames.
  const GstClockTime first = samples.front().pts;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const Sample& s = samples[i];
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, s.bytes.size(), nullptr);
    gst_buffer_fill(buffer, 0, s.bytes.data(), s.bytes.size());
    GST_BUFFER_PTS(buffer) = GST_BUFFER_DTS(buffer) = s.pts - first;
    GST_BUFFER_DURATION(buffer) =
        i + 1 < samples.size() ? samples[i + 1].pts - s.pts : GST_SECOND / 30;
    if (!s.key) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    gst_app_src_push_buffer(GST_APP_SRC(source), buffer);
  }
  gst_app_src_end_of_stream(GST_APP_SRC(source));
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* message = gst_bus_timed_pop_filtered(
      bus, 10 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  const bool done = message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
  std::string failure = "it took longer than 10 s";
  if (message && !done) {
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    failure = error ? error->message : "an error without a message";
    if (error) g_error_free(error);
  }
  if (message) gst_message_unref(message);
  gst_object_unref(bus);
  // Closes the file before it is read back.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(source);
  gst_object_unref(pipeline);
  std::ostringstream bytes;
  bytes << std::ifstream(path, std::ios::binary).rdbuf();
  std::remove(path);
  if (!done) throw std::runtime_error("mp4mux did not finish the clip: " + failure);
  return bytes.str();
}

}  // namespace

ClipMaker::ClipMaker(std::chrono::milliseconds pre_roll,
                     std::function<void(const std::string&, std::chrono::system_clock::time_point,
                                        const std::string&)>
                         deliver)
    : pre_roll_(pre_roll), deliver_(std::move(deliver)) {
  GError* error = nullptr;
  if (!gst_init_check(nullptr, nullptr, &error)) {
    const std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    throw std::runtime_error("gst_init_check: " + message);
  }
  for (const char* element : {"appsrc", "x264enc", "h264parse", "mp4mux", "appsink"})
    if (GstElementFactory* factory = gst_element_factory_find(element))
      gst_object_unref(factory);
    else
      throw std::runtime_error(std::string("GStreamer has no ") + element +
                               " element, which the events' clips need");
  // Started last: the thread uses the members set above, and a throw while it ran would destroy a
  // joinable std::thread, which ends the program.
  muxer_ = std::thread([this] { mux_loop(); });
}

ClipMaker::~ClipMaker() {
  {
    // Under the lock, so that the thread cannot miss the change between its check and its wait.
    // The join also waits for cameras and jobs still queued, so `deliver` must stay usable until
    // then.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  muxer_.join();
}

void ClipMaker::publish(std::shared_ptr<const CameraFrame> frame) {
  std::shared_ptr<Encoder> encoder;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = encoders_.find(frame->camera_id);
    if (found == encoders_.end()) {
      // A new camera's encoder is made on the maker's thread: making a pipeline takes
      // milliseconds, which the workers (and many cameras starting at once) do not wait for.
      // Its frames until then have no clip.
      if (starting_.emplace(frame->camera_id, frame).second) wake_.notify_all();
      return;
    }
    encoder = found->second;
  }
  // Outside the lock: the shared_ptr keeps the encoder alive even if forget() erases it meanwhile.
  encoder->push(frame);
}

void ClipMaker::forget(const std::string& camera_id) {
  // Declared before the lock and so destroyed after it: stopping a pipeline takes time, which
  // other cameras' publish() would otherwise spend waiting.
  std::shared_ptr<Encoder> gone;  // stopped outside the lock
  std::lock_guard<std::mutex> lock(mutex_);
  starting_.erase(camera_id);
  const auto found = encoders_.find(camera_id);
  if (found == encoders_.end()) return;
  gone = std::move(found->second);
  encoders_.erase(found);
}

void ClipMaker::started(const MotionEvent& event) {
  std::shared_ptr<Encoder> encoder;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = encoders_.find(event.camera);
    if (found == encoders_.end()) return;
    encoder = found->second;
  }
  // From here on the samples since the pre-roll are kept, however long the event lasts, until its
  // job has copied them.
  encoder->hold_from(encoder->time_of(steady_time_of(event.start) - pre_roll_));
}

void ClipMaker::ended(const MotionEvent& event) {
  auto job = std::make_unique<Job>();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = encoders_.find(event.camera);
    if (found == encoders_.end()) return;
    job->encoder = found->second;
  }
  job->camera = event.camera;
  job->start = event.start;
  job->from = job->encoder->time_of(steady_time_of(event.start) - pre_roll_);
  job->to = job->encoder->time_of(steady_time_of(event.end));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_all();
}

// Builds the encoder without the lock, so other cameras go on publishing. On failure nothing is
// stored, and the camera's next frame queues it again.
void ClipMaker::start_encoder(const std::shared_ptr<const CameraFrame>& first) {
  std::shared_ptr<Encoder> encoder;
  try {
    encoder = std::make_shared<Encoder>(first->picture, first->completed, pre_roll_);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "frame-hub: camera %s: no clips: %s\n", first->camera_id.c_str(),
                 e.what());
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  encoders_[first->camera_id] = std::move(encoder);
}

std::map<std::string, std::size_t> ClipMaker::held_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::map<std::string, std::size_t> bytes;
  for (const auto& [camera, encoder] : encoders_) bytes[camera] = encoder->held_bytes();
  return bytes;
}

void ClipMaker::mux_loop() {
  for (;;) {
    std::unique_ptr<Job> job;
    std::shared_ptr<const CameraFrame> first;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stop_ || !jobs_.empty() || !starting_.empty(); });
      // New cameras go before clips, as their frames reach no clip until the encoder exists. The
      // thread returns only when both queues are empty, which after the wait means that stop_ is
      // set.
      if (!starting_.empty()) {
        first = starting_.begin()->second;
        starting_.erase(starting_.begin());
      } else if (jobs_.empty()) {
        return;
      } else {
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
    }
    if (first) {
      start_encoder(first);
      continue;
    }
    // A failure in the muxer or in `deliver` costs only this clip: it is logged and the loop goes
    // on.
    try {
      GstCaps* caps = nullptr;
      const std::vector<Sample> samples = job->encoder->samples(job->from, job->to, &caps);
      if (samples.empty() || !caps) {
        if (caps) gst_caps_unref(caps);
        throw std::runtime_error("the encoder has no video of the event (" +
                                 std::to_string(samples.size()) + " samples)");
      }
      const std::string mp4 = mp4_of(samples, caps);
      gst_caps_unref(caps);
      deliver_(job->camera, job->start, mp4);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "frame-hub: camera %s: the event's clip: %s\n", job->camera.c_str(),
                   e.what());
    }
  }
}

}  // namespace hub
