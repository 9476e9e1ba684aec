/*
 * Gives each camera an encoder of its own and passes the samples to the registered sinks. A
 * camera's first frame queues a task, for which run() makes the encoder on this object's thread;
 * frames wait in the camera's entry until then and are afterwards pushed directly by publish(). A
 * camera that leaves or an encoder that fails queues a stopping task on the same thread. mutex_
 * guards the cameras and tasks, sinks_mutex_ the sinks.
 */
#include "hub/camera_encoders.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>

namespace hub {
namespace {

using Steady = std::chrono::steady_clock;

// Frames of a camera that wait for its encoder to be made: as many as the encoder queues.
constexpr std::size_t kWaitingFrames = 8;
// After an encoder fails (or cannot be made), its camera's next frame this much later makes
// another.
constexpr std::chrono::minutes kRetryAfter{1};

}  // namespace

CameraEncoders::CameraEncoders() {
  // Checked before the thread is started, so that a throw leaves no thread to join.
  CameraEncoder::check_elements();
  thread_ = std::thread([this] { run(); });
}

CameraEncoders::~CameraEncoders() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
  // Locals are destroyed in reverse order: declared before the lock, the map outlives it.
  std::map<std::string, Camera> cameras;  // stopped outside the lock
  std::lock_guard<std::mutex> lock(mutex_);
  cameras.swap(cameras_);
}

void CameraEncoders::add_sink(H264Sink& sink) {
  std::unique_lock<std::shared_mutex> lock(sinks_mutex_);
  sinks_.push_back(&sink);
}

// The exclusive lock waits for deliver() and stop(), which hold it shared while they call sinks.
// So a sink must not call this from its own take() or forget().
void CameraEncoders::remove_sink(H264Sink& sink) {
  std::unique_lock<std::shared_mutex> lock(sinks_mutex_);
  sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), &sink), sinks_.end());
}

void CameraEncoders::publish(std::shared_ptr<const CameraFrame> frame) {
  std::shared_ptr<CameraEncoder> encoder;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Camera& camera = cameras_[frame->camera_id];
    // 0 marks an entry just made by the lookup. Numbers are not reused, so a task queued for a
    // camera that left cannot be taken for one of its successor under the same id.
    if (camera.generation == 0) camera.generation = ++generations_;
    if (!camera.encoder) {
      if (!camera.starting && Steady::now() >= camera.retry_after) {
        camera.starting = true;
        tasks_.push_back({frame->camera_id, camera.generation, nullptr});
        wake_.notify_all();
      }
      // Still not starting means that retry_after lies ahead: the frame is dropped, not kept for
      // the next encoder.
      if (!camera.starting) {
        ++dropped_;
        return;
      }
      // The oldest frame makes room: a ninth drives out the first.
      if (camera.waiting.size() >= kWaitingFrames) {
        camera.waiting.pop_front();
        ++dropped_;
      }
      camera.waiting.push_back(std::move(frame));
      return;
    }
    // This copy keeps the encoder alive without the lock, so that converting one camera's frame
    // does not hold up the others, even if forget() takes the encoder out meanwhile.
    encoder = camera.encoder;
  }
  switch (encoder->push(frame)) {
    case CameraEncoder::Pushed::kQueued:
      return;
    case CameraEncoder::Pushed::kDropped:
      ++dropped_;
      return;
    case CameraEncoder::Pushed::kFailed:
      ++dropped_;
      break;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = cameras_.find(frame->camera_id);
  // Another worker may have reported the same failure, or the camera may have left, since the
  // push. Comparing encoders makes sure that only the one that failed is taken out, and once.
  if (found != cameras_.end() && found->second.encoder == encoder)
    fail(found->first, found->second);
}

void CameraEncoders::forget(const std::string& camera_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = cameras_.find(camera_id);
  if (found == cameras_.end()) return;
  if (found->second.encoder) {
    // Tasks run in order, so if the camera comes back, the sinks forget the old one before its new
    // encoder is made. An encoder still being made is left to start(), which finds the entry gone.
    tasks_.push_back({camera_id, found->second.generation, std::move(found->second.encoder)});
    wake_.notify_all();
  }
  cameras_.erase(found);
}

void CameraEncoders::key_frame_at(const std::string& camera_id, Steady::time_point at) {
  std::shared_ptr<CameraEncoder> encoder;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = cameras_.find(camera_id);
    if (found == cameras_.end()) return;
    if (!found->second.encoder) {
      // Kept until start() hands it to the new encoder; a later request replaces it.
      found->second.key_at = at;
      return;
    }
    encoder = found->second.encoder;
  }
  encoder->key_frame_at(at);
}

void CameraEncoders::fail(const std::string& camera_id, Camera& camera) {
  std::fprintf(stderr,
               "frame-hub: camera %s: its H.264 encoder failed (%s); it has no recording and no "
               "clips until another is made, in a minute\n",
               camera_id.c_str(), camera.encoder->error().c_str());
  // The move leaves the entry without an encoder, which makes publish() ask for another. It comes
  // after the message, which still reads the encoder's error.
  tasks_.push_back({camera_id, camera.generation, std::move(camera.encoder)});
  wake_.notify_all();
  camera.retry_after = Steady::now() + kRetryAfter;
}

void CameraEncoders::run() {
  for (;;) {
    Task task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
      // Without a task the wait ends only for stop_, so stops already queued are done before the
      // thread ends.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
      // At the end only the stopping is left to do: the sinks forget what was stopped.
      if (stop_ && !task.stop) continue;
    }
    if (task.stop)
      stop(task);
    else
      start(task);
  }
}

// The encoder is made between two holds of the lock, so that publish() can go on adding frames.
// The entry may change meanwhile and is therefore looked up again and its generation compared.
void CameraEncoders::start(const Task& task) {
  int width = 0, height = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = cameras_.find(task.camera_id);
    if (found == cameras_.end() || found->second.generation != task.generation ||
        found->second.waiting.empty())
      return;
    // The oldest waiting frame sets the encoder's size; push() drops frames of another size.
    width = found->second.waiting.front()->picture.cols;
    height = found->second.waiting.front()->picture.rows;
  }
  std::shared_ptr<CameraEncoder> encoder;
  std::string why;
  try {
    encoder = std::make_shared<CameraEncoder>(
        task.camera_id, width, height,
        [this](std::shared_ptr<const H264Sample> sample) { deliver(std::move(sample)); });
  } catch (const std::exception& e) {
    why = e.what();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = cameras_.find(task.camera_id);
  if (found == cameras_.end() || found->second.generation != task.generation) {
    // The camera left meanwhile; nothing was encoded. Stopped outside the lock, in turn.
    if (encoder) tasks_.push_front({task.camera_id, task.generation, std::move(encoder)});
    return;
  }
  Camera& camera = found->second;
  camera.starting = false;
  std::deque<std::shared_ptr<const CameraFrame>> waiting;
  waiting.swap(camera.waiting);
  if (!encoder) {
    std::fprintf(stderr,
                 "frame-hub: camera %s: no H.264 encoder (%s); it has no recording and no clips "
                 "until another is tried, in a minute\n",
                 task.camera_id.c_str(), why.c_str());
    dropped_ += waiting.size();
    camera.retry_after = Steady::now() + kRetryAfter;
    return;
  }
  // Set before the waiting frames are pushed, as one of them may be the first at or after that
  // time.
  if (camera.key_at) encoder->key_frame_at(*camera.key_at);
  camera.key_at.reset();
  // Under the lock, so that the frames published meanwhile follow these.
  for (const auto& frame : waiting)
    if (encoder->push(frame) != CameraEncoder::Pushed::kQueued) ++dropped_;
  camera.encoder = std::move(encoder);
}

void CameraEncoders::stop(const Task& task) {
  // Once it is stopped, no sample of the camera can follow the sinks' forgetting it. (A worker
  // may still hold it, pushing a frame that goes nowhere.)
  task.stop->stop();
  std::shared_lock<std::shared_mutex> lock(sinks_mutex_);
  for (H264Sink* sink : sinks_) sink->forget(task.camera_id);
}

// Runs on the encoders' threads. The lock is shared, so several cameras' samples can reach a sink
// at the same time.
void CameraEncoders::deliver(std::shared_ptr<const H264Sample> sample) {
  std::shared_lock<std::shared_mutex> lock(sinks_mutex_);
  for (H264Sink* sink : sinks_) sink->take(sample);
}

}  // namespace hub
