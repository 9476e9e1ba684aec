/*
 * Sorts datagrams by sender address into cameras, each with its own assembler and counters. push
 * first decides whether the sender may have a camera, then renews the assembler if needed, updates
 * the link counters and only then assembles; health turns the counters into a report without
 * changing them. cameras_ owns the cameras, and by_address_ points at the same objects.
 */
#include "hub/camera_registry.h"

#include <algorithm>

#include "wire/wire_format.h"

namespace hub {

CameraRegistry::CameraRegistry(std::map<std::uint32_t, std::string> names)
    : names_(std::move(names)) {}

CameraRegistry::Camera& CameraRegistry::camera_for(const capture::Datagram& datagram) {
  const auto found = by_address_.find(datagram.from.address);
  if (found != by_address_.end()) return *found->second;
  auto camera = std::make_unique<Camera>();
  camera->address = datagram.from.address;
  const auto name = names_.find(datagram.from.address);
  if (name != names_.end()) camera->name = name->second;
  camera->id = camera->name.empty() ? capture::address_text(camera->address) : camera->name;
  camera->frame.assign(wire::FRAME_BYTES, 0);
  // Drops the socket counted before this camera's first datagram belong to whoever sent then.
  camera->drops_seen = datagram.drops;
  // The Camera lives on the heap, so this reference and the map's pointer stay valid when cameras_
  // grows.
  Camera& result = *camera;
  by_address_[camera->address] = camera.get();
  cameras_.push_back(std::move(camera));
  return result;
}

std::optional<CameraRegistry::Completed> CameraRegistry::push(const capture::Datagram& datagram) {
  // A datagram that cannot be a slice makes no camera and restarts none: anyone can send one.
  const bool slice_size = datagram.length > 0 && datagram.length <= wire::FULL_SLICE_READ_LIMIT;
  // A known camera's datagram of another size goes on: it counts as a sign of life but cannot
  // replace the assembler.
  if (!slice_size && by_address_.count(datagram.from.address) == 0) return std::nullopt;
  if (by_address_.count(datagram.from.address) == 0 && cameras_.size() >= kMaxCameras)
    return std::nullopt;
  Camera& camera = camera_for(datagram);
  if (!camera.assembler || (slice_size && camera.port != datagram.from.port)) {
    // The camera's first datagram, or its board restarted and sends from a new port: the frame
    // in progress from the old port can never complete.
    if (camera.assembler) camera.broken_before += camera.assembler->stats().broken;
    camera.assembler = std::make_unique<wire::FrameAssembler>();
    camera.port = datagram.from.port;
  }
  if (camera.datagrams > 0 && datagram.time > camera.last_seen)
    camera.longest_gap = std::max(
        camera.longest_gap,
        std::chrono::duration_cast<std::chrono::nanoseconds>(datagram.time - camera.last_seen));
  ++camera.datagrams;
  // A datagram stamped earlier than the last one neither moves this time back nor counts as a gap.
  camera.last_seen = std::max(camera.last_seen, datagram.time);
  // Unsigned arithmetic: the socket's count wraps.
  camera.kernel_drops += static_cast<std::uint32_t>(datagram.drops - camera.drops_seen);
  // Each camera keeps its own mark, so two cameras sending at once both count the same drops.
  // Across the wrap, going from 4294967294 to 1 adds 3.
  camera.drops_seen = datagram.drops;

  const auto outcome = camera.assembler->push(capture::bytes_to_assemble(datagram, padded_),
                                              capture::as_received(datagram), camera.frame.data());
  if (outcome != wire::Outcome::kComplete) return std::nullopt;
  ++camera.frames;
  camera.recent.push_back(datagram.time);
  // A completion exactly one second old goes too, matching the strict comparison in health.
  while (!camera.recent.empty() && camera.recent.front() <= datagram.time - std::chrono::seconds(1))
    camera.recent.pop_front();
  return Completed{camera.id, camera.frames, camera.frame};
}

std::vector<CameraHealth> CameraRegistry::health(capture::Time now) const {
  std::vector<CameraHealth> result;
  result.reserve(cameras_.size());
  for (const auto& camera : cameras_) {
    CameraHealth h;
    h.id = camera->id;
    h.address = capture::address_text(camera->address);
    h.name = camera->name;
    h.live = now - camera->last_seen < kNoSignalAfter;
    // Counted afresh against `now`, since recent is trimmed only when a frame completes and a
    // silent camera would keep its old rate.
    h.fps = static_cast<double>(
        std::count_if(camera->recent.begin(), camera->recent.end(),
                      [&](capture::Time t) { return t > now - std::chrono::seconds(1); }));
    h.frames = camera->frames;
    // The assembler is never null here: push creates it right after camera_for makes the camera.
    h.broken = camera->broken_before + camera->assembler->stats().broken;
    h.datagrams = camera->datagrams;
    h.longest_gap_ms = std::chrono::duration<double, std::milli>(camera->longest_gap).count();
    h.kernel_drops = camera->kernel_drops;
    h.last_seen = camera->last_seen;
    result.push_back(std::move(h));
  }
  return result;
}

}  // namespace hub
