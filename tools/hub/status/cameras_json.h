// The body of /cameras.json, which the live page also receives over its WebSocket.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "hub/intake/camera_registry.h"

namespace hub {

// Where cameras send to reach the hub.
struct ReceivingAt {
  int port = 0;                        // the cameras' UDP port (--port)
  std::vector<std::string> addresses;  // this machine's (local_ipv4_addresses)
};

// Who watches a camera now.
struct ClientCounts {
  int mjpeg = 0;   // MJPEG streams of this camera
  int live = 0;    // live pages, which show every camera
  int rtsp = 0;    // RTSP sessions of this camera
  int webrtc = 0;  // WebRTC (WHEP) sessions of this camera, those being answered included
};

// {"cameras":[{...},...],"senders_without_frame":{...},"sockets":[...],"evicted":N,"refused":N,
//  "receiving":{"port":N,"addresses":[...]}}
//  - cameras: one object per camera in the order they became cameras, with id, address, name
//    (null without one), state ("live" or "no signal"), motion (true while a motion event runs
//    on it, as `in_motion` says; a camera missing there has none), fps, frames, broken, datagrams,
//    longest_gap_ms, kernel_drops (those of its receive socket while it sent there), socket
//    (that receive socket's index), last_seen (ISO 8601 UTC, milliseconds), width and height of
//    the streams (the frame's 160x120 times `scale`), and clients: who watches it now, as
//    {"mjpeg":N,"live":N,"rtsp":N,"webrtc":N} (a camera missing from `clients` has none);
//  - senders_without_frame: "listed", the senders that have not completed a frame, the latest
//    heard first, each with address, datagrams and last_seen; "forgotten" and
//    "forgotten_datagrams", the senders that fell out of that bounded list and their datagrams;
//  - sockets: the hub's receive sockets on the port (none for a capture or a file), each with
//    socket (its index), receive_buffer (bytes, as the system reports it), cameras (whose latest
//    datagram came in on it), datagrams and kernel_drops (since it opened);
//  - evicted: cameras that made room for a newcomer; refused: senders that completed a frame
//    while every camera was live;
//  - receiving: the UDP port the cameras send to and this machine's addresses, as `receiving`
//    says them.
std::string cameras_json(const RegistryHealth& health, int scale,
                         const std::map<std::string, ClientCounts>& clients = {},
                         const std::map<std::string, bool>& in_motion = {},
                         const ReceivingAt& receiving = {});

}  // namespace hub
