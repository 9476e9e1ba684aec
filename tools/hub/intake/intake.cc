#include "hub/intake/intake.h"

#include <cstdio>
#include <optional>
#include <thread>

#include "hub/base/log.h"
#include "picture/convert_frame.h"
#include "wire/wire_format.h"

namespace hub {

using namespace std::chrono_literals;

namespace {

// What one frame's datagrams take in the kernel's receive queue: Linux books each datagram of a
// frame at 2304 bytes on loopback and Ethernet alike (its buffer, not its payload).
constexpr std::size_t kQueuedBytesPerFrame = std::size_t{wire::SLICE_COUNT} * 2304;
#ifdef _WIN32
// Winsock books the size asked for and reports it as it is.
constexpr int kBookedPerAsked = 1;
#else
// Linux books twice the size asked for.
constexpr int kBookedPerAsked = 2;
#endif
// Frames per camera that the buffer holds: every camera's frame arriving at once, and the next
// while the intake takes the first.
constexpr std::size_t kFramesHeld = 2;

// The cameras whose frames fit at once in a buffer that the system books at `booked` bytes.
std::size_t cameras_held(int booked) {
  return static_cast<std::size_t>(booked) / (kQueuedBytesPerFrame * kFramesHeld);
}

double mib(double bytes) { return bytes / (1024.0 * 1024.0); }

}  // namespace

Intake::Intake(capture::DatagramSource& source, std::uint16_t port, int scale,
               std::map<std::uint32_t, std::string> names, Workers& workers, const Clock& clock)
    : source_(source),
      port_(port),
      scale_(scale),
      registry_(std::move(names)),
      clock_(clock),
      buffer_cameras_(cameras_held(source.receive_buffer().value_or(0))),
      work_(workers) {}

void Intake::rename(std::map<std::uint32_t, std::string> names) {
  std::lock_guard<std::mutex> lock(mutex_);
  registry_.rename(std::move(names));
}

RegistryHealth Intake::health() const {
  const auto now = clock_.steady();
  std::lock_guard<std::mutex> lock(mutex_);
  return registry_.health(now);
}

void Intake::run(const std::atomic<bool>& stop) {
  // However the loop ends (a receive that fails throws), no conversion outlives it: the outlets
  // may go next.
  struct CloseWork {
    WorkGroup& work;
    ~CloseWork() { work.close(); }
  } close_work{work_};
  using Next = capture::DatagramSource::Next;
  capture::Datagram datagram;
  std::optional<capture::Timeline> first_in_file;
  const auto start = std::chrono::steady_clock::now();
  bool file_ended = false;
  while (!stop) {
    if (file_ended) {
      std::this_thread::sleep_for(100ms);
      continue;
    }
    const Next next = source_.next(datagram, 100ms);
    if (next == Next::kEnd || next == Next::kCut) {
      file_ended = true;
      const std::string cut = source_.cut();
      if (on_file_end_)
        on_file_end_(next == Next::kEnd ? std::string()
                     : cut.empty()      ? std::string("the file ends inside a record")
                                        : cut);
    }
    if (next != Next::kDatagram || datagram.to.port != port_) continue;
    if (!source_.live()) {
      // Paced on the file's timeline, as a replay is: a clock set back in the file costs no time
      // and a jump forward a few seconds, not the size of the jump.
      if (!first_in_file) first_in_file = datagram.timeline;
      const auto due = start + (datagram.timeline - *first_in_file);
      while (!stop && std::chrono::steady_clock::now() < due)
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            due - std::chrono::steady_clock::now(), 100ms));
      datagram.time = capture::Time::clock::now();
      datagram.timeline = capture::Timeline::clock::now();
    }
    take(datagram);
  }
}

void Intake::take(const capture::Datagram& datagram) {
  std::shared_ptr<CameraFrame> frame;
  std::string evicted;
  std::optional<std::string> notice;
  std::size_t cameras;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto completed = registry_.push(datagram);
    notice = registry_.refusal_notice(datagram.timeline);
    cameras = registry_.size();
    if (completed) {
      // Most datagrams complete nothing: only a complete frame costs an allocation.
      frame = std::make_shared<CameraFrame>();
      frame->camera_id = completed->camera_id;
      frame->number = completed->number;
      frame->rgb565 = completed->rgb565;
      evicted = completed->evicted;
    }
  }
  if (notice) log_warning("intake", "%s", notice->c_str());
  if (!evicted.empty()) {
    lanes_.erase(evicted);
    for (FrameSink* sink : sinks_) sink->forget(evicted);
  }
  if (cameras > buffer_cameras_) fit_receive_buffer(cameras);
  if (!frame) return;
  frame->completed = std::chrono::steady_clock::now();
  auto& lane = lanes_[frame->camera_id];
  if (!lane) lane = std::make_shared<Lane>();
  const auto offered = lane->offer(std::move(frame));
  if (offered.replaced) ++skipped_;
  if (offered.started)
    work_.run_lane(
        lane, [this](std::shared_ptr<CameraFrame> next) { convert_and_publish(std::move(next)); });
}

void Intake::convert_and_publish(std::shared_ptr<CameraFrame> frame) const {
  // The picture is converted from the frame's own copy of the words, as the viewer converts.
  const cv::Mat words(wire::FRAME_ROWS, wire::FRAME_COLS, CV_8UC2, frame->rgb565.data());
  picture::ShowBuffers buffers;
  picture::convert_and_scale_by(scale_, words, buffers);
  frame->picture = buffers.scaled;
  const std::shared_ptr<const CameraFrame> shared = std::move(frame);
  for (FrameSink* sink : sinks_) sink->publish(shared);
}

// Grows in steps of half again, so that cameras joining one by one cost a few system calls.
void Intake::fit_receive_buffer(std::size_t cameras) {
  const std::size_t wanted = cameras + cameras / 2;
  const std::size_t bytes = wanted * kFramesHeld * kQueuedBytesPerFrame;
  const std::optional<int> booked =
      source_.grow_receive_buffer(static_cast<int>(bytes / kBookedPerAsked));
  if (!booked) {
    buffer_cameras_ = static_cast<std::size_t>(-1);  // a capture: no socket of ours
    return;
  }
  const std::size_t held = cameras_held(*booked);
  if (held >= cameras) {
    std::printf("frame-hub: %zu cameras: the receive buffer grew to %.1f MiB\n", cameras,
                mib(*booked));
  } else {
    log_warning("intake",
                "%zu cameras: the receive buffer stays at %.1f MiB, short of the %.1f MiB that "
                "their frames take when they arrive at once; raise net.core.rmem_max to %zu "
                "(sysctl -w net.core.rmem_max=%zu) or run as root",
                cameras, mib(*booked), mib(static_cast<double>(bytes)), bytes / 2, bytes / 2);
  }
  std::fflush(stdout);
  // Asked once per step, whatever was granted: the system's limit does not change by asking.
  buffer_cameras_ = std::max(held, wanted);
}

}  // namespace hub
