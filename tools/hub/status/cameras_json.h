// The body of /cameras.json, which the live page also receives over its WebSocket.
#pragma once

#include <map>
#include <string>

#include "hub/intake/camera_registry.h"

namespace hub {

// Who watches a camera now.
struct ClientCounts {
  int mjpeg = 0;   // MJPEG streams of this camera
  int live = 0;    // live pages, which show every camera
  int rtsp = 0;    // RTSP sessions of this camera
  int webrtc = 0;  // WebRTC (WHEP) sessions of this camera, those being answered included
};

// {"cameras":[{...},...],"senders_without_frame":{...},"evicted":N,"refused":N}
//  - cameras: one object per camera in the order they became cameras, with id, address, name
//    (null without one), state ("live" or "no signal"), motion (true while a motion event runs
//    on it, as `in_motion` says; a camera missing there has none), fps, frames, broken, datagrams,
//    longest_gap_ms, kernel_drops, last_seen (ISO 8601 UTC, milliseconds), width and height of
//    the streams (the frame's 160x120 times `scale`), and clients: who watches it now, as
//    {"mjpeg":N,"live":N,"rtsp":N,"webrtc":N} (a camera missing from `clients` has none);
//  - senders_without_frame: "listed", the senders that have not completed a frame, the latest
//    heard first, each with address, datagrams and last_seen; "forgotten" and
//    "forgotten_datagrams", the senders that fell out of that bounded list and their datagrams;
//  - evicted: cameras that made room for a newcomer; refused: senders that completed a frame
//    while every camera was live.
std::string cameras_json(const RegistryHealth& health, int scale,
                         const std::map<std::string, ClientCounts>& clients = {},
                         const std::map<std::string, bool>& in_motion = {});

}  // namespace hub
