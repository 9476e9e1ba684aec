/*
 * Builds one JSON object by appending text in a fixed order: the cameras, the senders without a
 * frame, the sockets, then the totals and the receiving address. Client counts and motion come
 * from separate maps, joined to each camera by its id. Brackets opened in one append are closed in
 * a later one, so a change to either end must keep the pair matched.
 */
#include "hub/status/cameras_json.h"

#include "common/json_text.h"
#include "hub/base/iso_time.h"
#include "wire/wire_format.h"

namespace hub {

using tool::fixed;
using tool::quoted;

std::string cameras_json(const RegistryHealth& health, int scale,
                         const std::map<std::string, ClientCounts>& clients,
                         const std::map<std::string, bool>& in_motion,
                         const ReceivingAt& receiving) {
  const std::vector<CameraHealth>& cameras = health.cameras;
  std::string body = "{\"cameras\":[";
  for (std::size_t i = 0; i < cameras.size(); ++i) {
    const CameraHealth& c = cameras[i];
    const auto counted = clients.find(c.id);
    // find() leaves the caller's map as it is; a camera without an entry gets the zeros of
    // ClientCounts.
    const ClientCounts watching = counted != clients.end() ? counted->second : ClientCounts{};
    const auto moving = in_motion.find(c.id);
    const bool motion = moving != in_motion.end() && moving->second;
    // The comma goes before every object but the first, so an empty list comes out as a valid
    // "[]".
    if (i > 0) body += ',';
    // The conditionals need their parentheses: + binds tighter than ?:, so without them the text
    // before would become part of the condition. A missing name is a bare null, distinct from a
    // camera named "null".
    body += "{\"id\":" + quoted(c.id) + ",\"address\":" + quoted(c.address) +
            ",\"name\":" + (c.name.empty() ? std::string("null") : quoted(c.name)) +
            ",\"state\":" + (c.live ? "\"live\"" : "\"no signal\"") +
            ",\"motion\":" + (motion ? "true" : "false") + ",\"fps\":" + fixed(c.fps, 1) +
            ",\"frames\":" + std::to_string(c.frames) + ",\"broken\":" + std::to_string(c.broken) +
            ",\"datagrams\":" + std::to_string(c.datagrams) +
            ",\"longest_gap_ms\":" + fixed(c.longest_gap_ms, 3) +
            ",\"kernel_drops\":" + std::to_string(c.kernel_drops) +
            ",\"socket\":" + std::to_string(c.socket) +
            ",\"last_seen\":" + quoted(iso_time(c.last_seen, true)) +
            ",\"width\":" + std::to_string(wire::FRAME_COLS * scale) +
            ",\"height\":" + std::to_string(wire::FRAME_ROWS * scale) +
            ",\"clients\":{\"mjpeg\":" + std::to_string(watching.mjpeg) +
            ",\"live\":" + std::to_string(watching.live) +
            ",\"rtsp\":" + std::to_string(watching.rtsp) +
            ",\"webrtc\":" + std::to_string(watching.webrtc) + "}}";
  }
  body += "],\"senders_without_frame\":{\"listed\":[";
  for (std::size_t i = 0; i < health.senders.size(); ++i) {
    const SenderHealth& s = health.senders[i];
    if (i > 0) body += ',';
    body += "{\"address\":" + quoted(s.address) + ",\"datagrams\":" + std::to_string(s.datagrams) +
            ",\"last_seen\":" + quoted(iso_time(s.last_seen, true)) + "}";
  }
  // Gathered ahead so that the closing expression can insert the list whole; with no addresses it
  // stays empty and gives "[]".
  std::string addresses;
  for (const std::string& address : receiving.addresses)
    addresses += (addresses.empty() ? "" : ",") + quoted(address);
  // Closes "listed" but not yet its object: both forgotten totals belong inside
  // senders_without_frame, which ends just before "sockets".
  body += "],\"forgotten\":" + std::to_string(health.senders_forgotten) +
          ",\"forgotten_datagrams\":" + std::to_string(health.forgotten_datagrams) +
          "},\"sockets\":[";
  for (std::size_t i = 0; i < health.sockets.size(); ++i) {
    const SocketHealth& s = health.sockets[i];
    if (i > 0) body += ',';
    body += "{\"socket\":" + std::to_string(s.index) +
            ",\"receive_buffer\":" + std::to_string(s.receive_buffer) +
            ",\"cameras\":" + std::to_string(s.cameras) +
            ",\"datagrams\":" + std::to_string(s.datagrams) +
            ",\"kernel_drops\":" + std::to_string(s.kernel_drops) + "}";
  }
  // The last "]}}" closes the addresses, "receiving" and the whole body, in that order.
  return body + "],\"evicted\":" + std::to_string(health.evicted) +
         ",\"refused\":" + std::to_string(health.refused) +
         ",\"receiving\":{\"port\":" + std::to_string(receiving.port) + ",\"addresses\":[" +
         addresses + "]}}";
}

}  // namespace hub
