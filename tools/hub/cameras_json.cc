/*
 * Writes the hub's state as one JSON object, appended piece by piece to a string: the cameras
 * first, then the senders without a frame, then the totals. Viewer counts and motion come in maps
 * of their own and are joined to a camera by its id.
 */
#include "hub/cameras_json.h"

#include <cstdio>
#include <ctime>

#include "common/json_text.h"
#include "wire/wire_format.h"

namespace hub {

using tool::fixed;
using tool::quoted;

std::string iso8601_utc(capture::Time time) {
  const auto since_epoch = time.time_since_epoch();
  // floor keeps the remainder within 0 to 999 ms even before the epoch: -1 ms becomes second -1
  // and 999 ms, where a plain cast would give second 0 and -1 ms.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds);
  const std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
#ifdef _WIN32
  // Windows takes these arguments in the opposite order. Both calls fill the caller's own struct,
  // so threads do not share a result.
  gmtime_s(&utc, &t);
#else
  gmtime_r(&t, &utc);
#endif
  // Room for the widest fields: seven 32-bit numbers of up to 11 characters, seven separators and
  // the final null make 85.
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(millis.count()));
  return text;
}

std::string cameras_json(const RegistryHealth& health, int scale,
                         const std::map<std::string, ClientCounts>& clients,
                         const std::map<std::string, bool>& in_motion) {
  const std::vector<CameraHealth>& cameras = health.cameras;
  std::string body = "{\"cameras\":[";
  for (std::size_t i = 0; i < cameras.size(); ++i) {
    const CameraHealth& c = cameras[i];
    const auto counted = clients.find(c.id);
    // A camera missing from `clients` has zero viewers, and one missing from `in_motion` is still.
    const ClientCounts watching = counted != clients.end() ? counted->second : ClientCounts{};
    const auto moving = in_motion.find(c.id);
    const bool motion = moving != in_motion.end() && moving->second;
    if (i > 0) body += ',';
    body += "{\"id\":" + quoted(c.id) + ",\"address\":" + quoted(c.address) +
            ",\"name\":" + (c.name.empty() ? std::string("null") : quoted(c.name)) +
            ",\"state\":" + (c.live ? "\"live\"" : "\"no signal\"") +
            ",\"motion\":" + (motion ? "true" : "false") + ",\"fps\":" + fixed(c.fps, 1) +
            ",\"frames\":" + std::to_string(c.frames) + ",\"broken\":" + std::to_string(c.broken) +
            ",\"datagrams\":" + std::to_string(c.datagrams) +
            ",\"longest_gap_ms\":" + fixed(c.longest_gap_ms, 3) +
            ",\"kernel_drops\":" + std::to_string(c.kernel_drops) +
            ",\"last_seen\":" + quoted(iso8601_utc(c.last_seen)) +
            ",\"width\":" + std::to_string(wire::FRAME_COLS * scale) +
            ",\"height\":" + std::to_string(wire::FRAME_ROWS * scale) +
            ",\"clients\":{\"mjpeg\":" + std::to_string(watching.mjpeg) +
            ",\"live\":" + std::to_string(watching.live) +
            ",\"rtsp\":" + std::to_string(watching.rtsp) + "}}";
  }
  body += "],\"senders_without_frame\":{\"listed\":[";
  for (std::size_t i = 0; i < health.senders.size(); ++i) {
    const SenderHealth& s = health.senders[i];
    if (i > 0) body += ',';
    body += "{\"address\":" + quoted(s.address) + ",\"datagrams\":" + std::to_string(s.datagrams) +
            ",\"last_seen\":" + quoted(iso8601_utc(s.last_seen)) + "}";
  }
  // The brace after forgotten_datagrams closes senders_without_frame, so evicted and refused stand
  // beside "cameras" at the top level.
  return body + "],\"forgotten\":" + std::to_string(health.senders_forgotten) +
         ",\"forgotten_datagrams\":" + std::to_string(health.forgotten_datagrams) +
         "},\"evicted\":" + std::to_string(health.evicted) +
         ",\"refused\":" + std::to_string(health.refused) + "}";
}

}  // namespace hub
