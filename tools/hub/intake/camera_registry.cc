#include "hub/intake/camera_registry.h"

#include <algorithm>

#include "wire/wire_format.h"

namespace hub {

CameraRegistry::CameraRegistry(std::map<std::uint32_t, std::string> names)
    : names_(std::move(names)) {}

void CameraRegistry::rename(std::map<std::uint32_t, std::string> names) {
  names_ = std::move(names);
}

std::string CameraRegistry::name_of(std::uint32_t address) const {
  const auto name = names_.find(address);
  return name == names_.end() ? std::string() : name->second;
}

void CameraRegistry::name_camera(Link& link) const {
  link.name = name_of(link.address);
  link.id = link.name.empty() ? capture::address_text(link.address) : link.name;
}

CameraRegistry::Link& CameraRegistry::link_for(const capture::Datagram& datagram, bool slice_size) {
  const std::uint32_t address = datagram.from.address;
  if (const auto camera = camera_by_address_.find(address); camera != camera_by_address_.end())
    return *camera->second;
  if (const auto sender = sender_by_address_.find(address); sender != sender_by_address_.end()) {
    // Heard now: to the back of the table, the last in line to be forgotten.
    senders_.splice(senders_.end(), senders_, sender->second);
    return *senders_.back();
  }
  if (senders_.size() >= kMaxSenders) {
    const Link& forgotten = *senders_.front();
    ++senders_forgotten_;
    forgotten_datagrams_ += forgotten.datagrams;
    sender_by_address_.erase(forgotten.address);
    senders_.pop_front();
  }
  auto link = std::make_unique<Link>();
  link->address = address;
  link->port = datagram.from.port;
  // Drops the socket counted before this sender's first datagram belong to whoever sent then.
  link->socket = datagram.socket;
  link->drops_seen = datagram.drops;
  // A datagram that cannot be a slice is only counted: no memory for a frame.
  if (slice_size) link->assembler = std::make_unique<wire::FrameAssembler>();
  senders_.push_back(std::move(link));
  sender_by_address_[address] = std::prev(senders_.end());
  return *senders_.back();
}

CameraRegistry::Link* CameraRegistry::promote(Senders::iterator sender, capture::Timeline now,
                                              std::string& evicted) {
  if (cameras_.size() >= kMaxCameras) {
    const auto longest_silent = std::min_element(
        cameras_.begin(), cameras_.end(),
        [](const auto& a, const auto& b) { return a->last_heard < b->last_heard; });
    if (now - (*longest_silent)->last_heard < kNoSignalAfter) return nullptr;
    evicted = (*longest_silent)->id;
    ++evicted_;
    camera_by_address_.erase((*longest_silent)->address);
    cameras_.erase(longest_silent);
  }
  std::unique_ptr<Link> link = std::move(*sender);
  sender_by_address_.erase(link->address);
  senders_.erase(sender);
  name_camera(*link);
  Link* camera = link.get();
  camera_by_address_[camera->address] = camera;
  cameras_.push_back(std::move(link));
  return camera;
}

std::optional<CameraRegistry::Completed> CameraRegistry::push(const capture::Datagram& datagram) {
  // A datagram that cannot be a slice restarts nothing: anyone can send one.
  const bool slice_size = datagram.length > 0 && datagram.length <= wire::FULL_SLICE_READ_LIMIT;
  Link* link = &link_for(datagram, slice_size);
  if (slice_size && (!link->assembler || link->port != datagram.from.port)) {
    // The sender's first slice, or its board restarted and sends from a new port: the frame in
    // progress from the old port can never complete.
    if (link->assembler) link->broken_before += link->assembler->stats().broken;
    link->assembler = std::make_unique<wire::FrameAssembler>();
    link->port = datagram.from.port;
  }
  if (link->datagrams > 0 && datagram.timeline > link->last_heard)
    link->longest_gap = std::max(
        link->longest_gap,
        std::chrono::duration_cast<std::chrono::nanoseconds>(datagram.timeline - link->last_heard));
  ++link->datagrams;
  link->last_heard = std::max(link->last_heard, datagram.timeline);
  link->last_seen = datagram.time;
  // Unsigned arithmetic: a socket's count wraps. A sender that comes in on another socket (its
  // new source port hashed elsewhere) starts from that socket's count: the two counts are apart.
  if (datagram.socket == link->socket)
    link->kernel_drops += static_cast<std::uint32_t>(datagram.drops - link->drops_seen);
  link->socket = datagram.socket;
  link->drops_seen = datagram.drops;
  if (datagram.socket >= sockets_.size()) sockets_.resize(datagram.socket + std::size_t{1});
  Socket& socket = sockets_[datagram.socket];
  ++socket.datagrams;
  // A socket counts from 0 when it opens: the drops before its first datagram are its own.
  socket.kernel_drops += static_cast<std::uint32_t>(datagram.drops - socket.drops_seen);
  socket.drops_seen = datagram.drops;
  if (!link->assembler) return std::nullopt;

  if (link->frame.empty()) link->frame.assign(wire::FRAME_BYTES, 0);
  const auto outcome = link->assembler->push(capture::bytes_to_assemble(datagram, padded_),
                                             capture::as_received(datagram), link->frame.data());
  if (outcome != wire::Outcome::kComplete) return std::nullopt;
  std::string evicted;
  if (link->id.empty()) {
    link = promote(sender_by_address_.at(link->address), datagram.timeline, evicted);
    if (link == nullptr) {
      const auto sender = sender_by_address_.at(datagram.from.address);
      if (!(*sender)->refused) ++refused_;
      (*sender)->refused = true;
      return std::nullopt;
    }
  } else if (name_of(link->address) != link->name) {
    // Renamed: to the outlets a camera under its old id has left, and this frame is the first
    // under its new one.
    evicted = link->id;
    name_camera(*link);
  }
  ++link->frames;
  link->recent.push_back(datagram.timeline);
  while (!link->recent.empty() &&
         link->recent.front() <= datagram.timeline - std::chrono::seconds(1))
    link->recent.pop_front();
  return Completed{link->id, link->frames, link->frame, std::move(evicted)};
}

RegistryHealth CameraRegistry::health(capture::Timeline now) const {
  RegistryHealth result;
  result.cameras.reserve(cameras_.size());
  for (const auto& camera : cameras_) {
    CameraHealth h;
    h.id = camera->id;
    h.address = capture::address_text(camera->address);
    h.name = camera->name;
    h.live = now - camera->last_heard < kNoSignalAfter;
    h.fps = static_cast<double>(
        std::count_if(camera->recent.begin(), camera->recent.end(),
                      [&](capture::Timeline t) { return t > now - std::chrono::seconds(1); }));
    h.frames = camera->frames;
    h.broken = camera->broken_before + camera->assembler->stats().broken;
    h.datagrams = camera->datagrams;
    h.longest_gap_ms = std::chrono::duration<double, std::milli>(camera->longest_gap).count();
    h.kernel_drops = camera->kernel_drops;
    h.socket = camera->socket;
    h.last_seen = camera->last_seen;
    result.cameras.push_back(std::move(h));
  }
  for (std::size_t i = 0; i < sockets_.size(); ++i) {
    if (sockets_[i].datagrams == 0) continue;
    SocketHealth socket;
    socket.index = static_cast<std::uint16_t>(i);
    socket.datagrams = sockets_[i].datagrams;
    socket.kernel_drops = sockets_[i].kernel_drops;
    socket.cameras = static_cast<std::size_t>(std::count_if(
        cameras_.begin(), cameras_.end(), [&](const auto& camera) { return camera->socket == i; }));
    result.sockets.push_back(socket);
  }
  result.senders.reserve(senders_.size());
  for (auto sender = senders_.rbegin(); sender != senders_.rend(); ++sender)
    result.senders.push_back(
        {capture::address_text((*sender)->address), (*sender)->datagrams, (*sender)->last_seen});
  result.senders_forgotten = senders_forgotten_;
  result.forgotten_datagrams = forgotten_datagrams_;
  result.evicted = evicted_;
  result.refused = refused_;
  return result;
}

std::optional<std::string> CameraRegistry::refusal_notice(capture::Timeline now) {
  if (refused_ == refused_said_ || !refusal_notices_.allow(now)) return std::nullopt;
  refused_said_ = refused_;
  return std::to_string(refused_) + (refused_ == 1 ? " sender" : " senders") +
         " refused as cameras so far: all " + std::to_string(kMaxCameras) +
         " cameras are live; one silent for " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kNoSignalAfter).count()) +
         " s makes room";
}

}  // namespace hub
