#include "hub/events/clip_maker.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "hub/base/log.h"
#include "hub/base/wall_time.h"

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

using Samples = std::vector<std::shared_ptr<const H264Sample>>;

// What the muxer is asked: one event's samples.
struct ClipMaker::Job {
  std::string camera;
  std::chrono::system_clock::time_point start{};
  std::shared_ptr<PreRoll> pre_roll;
  Steady::time_point from{}, to{};
};

// One camera's samples of the last pre-roll, and of a running event from its pre-roll on.
class ClipMaker::PreRoll {
 public:
  explicit PreRoll(std::chrono::milliseconds pre_roll) : pre_roll_(pre_roll) {}

  void add(std::shared_ptr<const H264Sample> sample) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A clip starts at a key frame: nothing before the first is of use.
      if (samples_.empty() && !sample->key) return;
      bytes_ += sample->bytes.size();
      samples_.push_back(std::move(sample));
      trim();
    }
    arrived_.notify_all();
  }

  // Keeps every sample from `from` on (an event's pre-roll) until samples(); several events of
  // one camera do not overlap.
  void hold_from(Steady::time_point from) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_from_ = from;
  }

  // The samples from the key frame at or before `from` to `to`; waits up to a second for the
  // encoder to reach `to`. Lets go of the hold.
  Samples samples(Steady::time_point from, Steady::time_point to) {
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_.wait_for(lock, std::chrono::seconds(1),
                      [&] { return !samples_.empty() && samples_.back()->completed >= to; });
    held_from_.reset();
    std::size_t first = 0;
    for (std::size_t i = 0; i < samples_.size(); ++i)
      if (samples_[i]->key && samples_[i]->completed <= from) first = i;
    Samples taken;
    for (std::size_t i = first; i < samples_.size() && samples_[i]->completed <= to; ++i)
      taken.push_back(samples_[i]);
    return taken;
  }

  std::size_t held_bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }

 private:
  // Drops what comes before the latest key frame at or before the pre-roll (or the hold).
  void trim() {
    const Steady::time_point newest = samples_.back()->completed;
    Steady::time_point cutoff = newest - pre_roll_;
    if (held_from_ && *held_from_ < cutoff) cutoff = *held_from_;
    std::size_t keep = 0;
    for (std::size_t i = 0; i < samples_.size() && samples_[i]->completed <= cutoff; ++i)
      if (samples_[i]->key) keep = i;
    for (std::size_t i = 0; i < keep; ++i) bytes_ -= samples_[i]->bytes.size();
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(keep));
  }

  const std::chrono::milliseconds pre_roll_;
  mutable std::mutex mutex_;  // guards what follows, shared with the encoding worker
  std::condition_variable arrived_;
  std::deque<std::shared_ptr<const H264Sample>> samples_;
  std::size_t bytes_ = 0;
  std::optional<Steady::time_point> held_from_;
};

namespace {

// An MP4 of `samples` (H.264 as their caps say), through mp4mux into a file of our own that is
// read back and removed; mp4mux is given until `give_up`, 10 s at most.
std::string mp4_of(const Samples& samples, Steady::time_point give_up) {
  char path[] = "/tmp/frame-hub-clip-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error(std::string("mkstemp: ") + std::strerror(errno));
  close(fd);
  GstElement* pipeline =
      launch(std::string("appsrc name=source format=time ! video/x-h264 ! mp4mux ! "
                         "filesink location=") +
             path);
  GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), "source");
  gst_app_src_set_caps(GST_APP_SRC(source), samples.front()->caps.get());
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  const Steady::time_point first = samples.front()->completed;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const H264Sample& s = *samples[i];
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, s.bytes.size(), nullptr);
    gst_buffer_fill(buffer, 0, s.bytes.data(), s.bytes.size());
    GST_BUFFER_PTS(buffer) = GST_BUFFER_DTS(buffer) = nanoseconds(s.completed - first);
    GST_BUFFER_DURATION(buffer) = i + 1 < samples.size()
                                      ? nanoseconds(samples[i + 1]->completed - s.completed)
                                      : GST_SECOND / 30;
    if (!s.key) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    gst_app_src_push_buffer(GST_APP_SRC(source), buffer);
  }
  gst_app_src_end_of_stream(GST_APP_SRC(source));
  GstBus* bus = gst_element_get_bus(pipeline);
  const auto wait = std::clamp(give_up - Steady::now(), Steady::duration::zero(),
                               Steady::duration(std::chrono::seconds(10)));
  GstMessage* message = gst_bus_timed_pop_filtered(
      bus, nanoseconds(wait), static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  const bool done = message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
  std::string failure =
      "it took longer than " +
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()) + " ms";
  if (message && !done) {
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    failure = error ? error->message : "an error without a message";
    if (error) g_error_free(error);
  }
  if (message) gst_message_unref(message);
  gst_object_unref(bus);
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

ClipMaker::ClipMaker(CameraEncoders& encoders, std::chrono::milliseconds pre_roll,
                     std::function<void(const std::string&, std::chrono::system_clock::time_point,
                                        const std::string&)>
                         deliver)
    : encoders_(encoders), pre_roll_(pre_roll), deliver_(std::move(deliver)) {
  GError* error = nullptr;
  if (!gst_init_check(nullptr, nullptr, &error)) {
    const std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    throw std::runtime_error("gst_init_check: " + message);
  }
  for (const char* element : {"appsrc", "mp4mux", "filesink"})
    if (GstElementFactory* factory = gst_element_factory_find(element))
      gst_object_unref(factory);
    else
      throw std::runtime_error(std::string("GStreamer has no ") + element +
                               " element, which the events' clips need");
  muxer_.start([this] { mux_loop(); });
  // Without a pre-roll nothing is kept between events, and a camera is encoded for its clips
  // only while an event runs (see started()).
  encoders_.add_sink(*this, pre_roll_ > std::chrono::milliseconds::zero()
                                ? CameraEncoders::Wants::every_camera
                                : CameraEncoders::Wants::chosen_cameras);
}

ClipMaker::~ClipMaker() {
  encoders_.remove_sink(*this);
  muxer_.stop([this] { give_up_ = Steady::now() + kFinishWithin; });
}

void ClipMaker::take(std::shared_ptr<const H264Sample> sample) {
  std::shared_ptr<PreRoll> pre_roll;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& slot = pre_rolls_[sample->camera_id];
    if (!slot) slot = std::make_shared<PreRoll>(pre_roll_);
    pre_roll = slot;
  }
  pre_roll->add(std::move(sample));
}

void ClipMaker::forget(const std::string& camera_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  pre_rolls_.erase(camera_id);
}

void ClipMaker::started(const MotionEvent& event) {
  if (pre_roll_ == std::chrono::milliseconds::zero()) {
    // The event's video from a key frame made now on (the camera's newest frame or its next).
    std::lock_guard<std::mutex> demand(demand_mutex_);
    ++events_kept_[event.camera];
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto& slot = pre_rolls_[event.camera];
      if (!slot) slot = std::make_shared<PreRoll>(pre_roll_);
      slot->hold_from(steady_time_of(event.start));
    }
    encoders_.want(*this, event.camera);
    return;
  }
  std::shared_ptr<PreRoll> pre_roll;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = pre_rolls_.find(event.camera);
    if (found == pre_rolls_.end()) return;
    pre_roll = found->second;
  }
  pre_roll->hold_from(steady_time_of(event.start) - pre_roll_);
}

void ClipMaker::kept(const std::string& camera) {
  if (pre_roll_ != std::chrono::milliseconds::zero()) return;
  std::lock_guard<std::mutex> demand(demand_mutex_);
  const auto found = events_kept_.find(camera);
  if (found == events_kept_.end() || --found->second > 0) return;
  events_kept_.erase(found);
  encoders_.stop_wanting(*this, camera);
  // None of its samples comes now: what is held goes.
  std::lock_guard<std::mutex> lock(mutex_);
  pre_rolls_.erase(camera);
}

void ClipMaker::ended(const MotionEvent& event) {
  auto job = std::make_unique<Job>();
  job->camera = event.camera;
  job->start = event.start;
  job->from = steady_time_of(event.start) - pre_roll_;
  job->to = steady_time_of(event.end);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = pre_rolls_.find(event.camera);
    if (found != pre_rolls_.end()) {
      job->pre_roll = found->second;
      jobs_.push_back(std::move(job));
    }
  }
  // Not moved to the jobs: no video of the event, and nothing more is wanted for it.
  if (job) {
    kept(event.camera);
    return;
  }
  muxer_.wake();
}

std::map<std::string, std::size_t> ClipMaker::held_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::map<std::string, std::size_t> bytes;
  for (const auto& [camera, pre_roll] : pre_rolls_) bytes[camera] = pre_roll->held_bytes();
  return bytes;
}

void ClipMaker::mux_loop() {
  for (;;) {
    std::unique_ptr<Job> job;
    Steady::time_point give_up;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      muxer_.wait(lock, [this] { return !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      give_up = give_up_;
    }
    try {
      if (Steady::now() >= give_up)
        throw std::runtime_error("not made: the hub stopped before its turn came");
      const Samples samples = job->pre_roll->samples(job->from, job->to);
      if (samples.empty()) throw std::runtime_error("the encoder has no video of the event");
      deliver_(job->camera, job->start, mp4_of(samples, give_up));
    } catch (const EventNotKept& e) {
      log_error("events", "%s", e.what());
    } catch (const std::exception& e) {
      log_error("events", "camera %s: the event's clip: %s", job->camera.c_str(), e.what());
    }
    kept(job->camera);
  }
}

}  // namespace hub
