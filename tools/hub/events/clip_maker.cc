#include "hub/events/clip_maker.h"

#include <condition_variable>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "hub/base/log.h"
#include "hub/base/wall_time.h"
#include "hub/video/mp4_muxer.h"

namespace hub {
namespace {

using Steady = std::chrono::steady_clock;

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

  std::chrono::milliseconds length() const { return pre_roll_; }

  void add(std::shared_ptr<const H264Sample> sample) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A clip starts at a key frame: nothing before the first is of use.
      if (samples_.empty() && !sample->key) return;
      bytes_ += sample->bytes.size();
      samples_.push_back(std::move(sample));
      trim();
      // Only the sample that a clip waits for wakes the muxer, not every one.
      if (!awaited_ || samples_.back()->completed < *awaited_) return;
      awaited_.reset();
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
    awaited_ = to;
    arrived_.wait_for(lock, std::chrono::seconds(1),
                      [&] { return !samples_.empty() && samples_.back()->completed >= to; });
    awaited_.reset();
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
  std::optional<Steady::time_point> awaited_;  // by samples(), until a sample reaches it
};

namespace {

// A fragmented MP4 of `samples` (H.264 as their caps say), muxed in memory, each at its time
// after the first.
std::string mp4_of(const Samples& samples) {
  std::string bytes;
  Mp4Muxer muxer(H264Format::of(samples.front()->caps.get()),
                 [&bytes](Mp4Muxer::Piece, std::string_view piece) { bytes += piece; });
  const Steady::time_point first = samples.front()->completed;
  for (const auto& sample : samples) muxer.add(*sample, sample->completed - first);
  muxer.finish();
  return bytes;
}

}  // namespace

ClipMaker::ClipMaker(CameraEncoders& encoders,
                     std::function<std::chrono::milliseconds(const std::string&)> pre_roll,
                     std::function<void(const std::string&, std::chrono::system_clock::time_point,
                                        const std::string&)>
                         deliver)
    : encoders_(encoders),
      pre_roll_(std::move(pre_roll)),
      // The hub's own pre-roll, a camera's without a setting of its own, says how samples are
      // kept: a camera whose own differs is kept so too.
      keeps_pre_roll_(pre_roll_("") > std::chrono::milliseconds::zero()),
      deliver_(std::move(deliver)) {
  muxer_.start([this] { mux_loop(); });
  // Without a pre-roll nothing is kept between events, and a camera is encoded for its clips
  // only while an event runs (see started()).
  encoders_.add_sink(*this, keeps_pre_roll_ ? CameraEncoders::Wants::every_camera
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
    if (!slot) slot = std::make_shared<PreRoll>(pre_roll_(sample->camera_id));
    pre_roll = slot;
  }
  pre_roll->add(std::move(sample));
}

void ClipMaker::forget(const std::string& camera_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  pre_rolls_.erase(camera_id);
}

void ClipMaker::started(const MotionEvent& event) {
  if (!keeps_pre_roll_) {
    // The event's video from a key frame made now on (the camera's newest frame or its next).
    std::lock_guard<std::mutex> demand(demand_mutex_);
    ++events_kept_[event.camera];
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto& slot = pre_rolls_[event.camera];
      if (!slot) slot = std::make_shared<PreRoll>(std::chrono::milliseconds::zero());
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
  pre_roll->hold_from(steady_time_of(event.start) - pre_roll->length());
}

void ClipMaker::kept(const std::string& camera) {
  if (keeps_pre_roll_) return;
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
  job->to = steady_time_of(event.end);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = pre_rolls_.find(event.camera);
    if (found != pre_rolls_.end()) {
      job->pre_roll = found->second;
      job->from = steady_time_of(event.start) - job->pre_roll->length();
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
      deliver_(job->camera, job->start, mp4_of(samples));
    } catch (const EventNotKept& e) {
      log_error("events", "%s", e.what());
    } catch (const std::exception& e) {
      log_error("events", "camera %s: the event's clip: %s", job->camera.c_str(), e.what());
    }
    kept(job->camera);
  }
}

}  // namespace hub
