// What the hub's RTSP server (rtsp_server.h) does with each connection GStreamer's server
// accepts: the connection holds one of the hub's client slots while it is open, and one that finds
// none is answered 503 and closed (with a password asked, so is one past its address's share of
// connections that have not given it: ClientSlots); it holds SESSIONS_PER_CONNECTION sessions at
// most, and the hub as many as it has client slots: a SETUP past either is answered 503, and the
// connection is served on; its sessions expire after the session timeout, go when it closes, and
// the connection closes with its last session; a connection that stops taking what is sent is
// cut, and so is one that has had no request answered 10 s after it connected (a 401 is no answer
// here: one that never gives the password holds its slot no longer). Everything here runs on the
// server's loop thread, except sessions_per_camera().
#pragma once

#include <gst/rtsp-server/rtsp-server.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "hub/base/client_slots.h"

namespace hub {

class RtspConnections {
 public:
  // A connection that has had bytes waiting to be sent for this long, without the player taking
  // any, is cut: a player that stopped reading, or vanished without closing.
  static constexpr std::chrono::seconds STALL_LIMIT{5};
  // The sessions one connection may hold at once: a player needs one per stream it plays.
  static constexpr int SESSIONS_PER_CONNECTION = 4;

  // Watches every connection `server` accepts from now on, and holds its sessions to as many as
  // `slots` has. `slots` may be null (no limit); it and this object must outlive the server's loop.
  RtspConnections(GstRTSPServer* server, ClientSlots* slots, std::chrono::seconds session_timeout);
  RtspConnections(const RtspConnections&) = delete;
  RtspConnections& operator=(const RtspConnections&) = delete;

  // Once a second: expired sessions go (GStreamer's pool does not clean itself), and any left
  // without a stream (see remove_empty_sessions in the .cc), refused
  // connections past their grace, served ones silent since they connected and stalled connections
  // are closed, the sessions of each camera are counted again, and each media takes datagrams
  // from its current UDP players only (rtsp_udp_peers.h).
  void tick();

  // The count of the last tick: the sessions that have each camera's stream set up.
  std::map<std::string, int> sessions_per_camera() const;

  // Marks `media` as camera `camera`'s stream, for the count.
  static void set_camera(GstRTSPMedia* media, const std::string& camera);

  // `client` is being sent a 401 for wrong credentials: unless it has been answered otherwise
  // before (it gave the right ones), its connection closes on the loop's next turn, once the
  // answer is written.
  static void end_guess(GstRTSPClient* client);

 private:
  static void on_client_connected(GstRTSPServer* server, GstRTSPClient* client, gpointer self);
  static GstRTSPFilterResult check_client(GstRTSPServer* server, GstRTSPClient* client,
                                          gpointer self);
  void look_at_sessions();

  GstRTSPServer* server_;  // not owned
  ClientSlots* slots_;
  const std::chrono::seconds session_timeout_;

  mutable std::mutex counts_mutex_;
  std::map<std::string, int> counts_;
};

}  // namespace hub
