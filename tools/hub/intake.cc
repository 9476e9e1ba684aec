#include "hub/intake.h"

#include <cstdio>
#include <optional>
#include <thread>

#include "picture/convert_frame.h"
#include "wire/wire_format.h"

namespace hub {

using namespace std::chrono_literals;

Intake::Intake(capture::DatagramSource& source, std::uint16_t port, int scale,
               std::map<std::uint32_t, std::string> names)
    : source_(source), port_(port), scale_(scale), registry_(std::move(names)) {}

RegistryHealth Intake::health() const {
  const auto now = capture::Timeline::clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  return registry_.health(now);
}

void Intake::run(const std::atomic<bool>& stop) {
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
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto completed = registry_.push(datagram);
    notice = registry_.refusal_notice(datagram.timeline);
    // Most datagrams complete nothing: only a complete frame costs an allocation.
    if (completed) {
      frame = std::make_shared<CameraFrame>();
      frame->camera_id = completed->camera_id;
      frame->number = completed->number;
      frame->rgb565 = completed->rgb565;
      evicted = completed->evicted;
    }
  }
  if (notice) std::fprintf(stderr, "frame-hub: %s\n", notice->c_str());
  if (!evicted.empty())
    for (FrameSink* sink : sinks_) sink->forget(evicted);
  if (!frame) return;
  frame->completed = std::chrono::steady_clock::now();
  // The picture is converted from the frame's own copy of the words, as the viewer converts.
  const cv::Mat words(wire::FRAME_ROWS, wire::FRAME_COLS, CV_8UC2, frame->rgb565.data());
  picture::ShowBuffers buffers;
  picture::convert_and_scale_by(scale_, words, buffers);
  frame->picture = buffers.scaled;
  const std::shared_ptr<const CameraFrame> shared = std::move(frame);
  for (FrameSink* sink : sinks_) sink->publish(shared);
}

}  // namespace hub
