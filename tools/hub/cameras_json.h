// The body of /cameras.json, which the live page also receives over its WebSocket.
#pragma once

#include <string>

#include "hub/camera_registry.h"

namespace hub {

// {"cameras":[{...},...],"senders_without_frame":{...},"evicted":N,"refused":N}
//  - cameras: one object per camera in the order they became cameras, with id, address, name
//    (null without one), state ("live" or "no signal"), fps, frames, broken, datagrams,
//    longest_gap_ms, kernel_drops, last_seen (ISO 8601 UTC, milliseconds), and width and height
//    of the streams (the frame's 160x120 times `scale`);
//  - senders_without_frame: "listed", the senders that have not completed a frame, the latest
//    heard first, each with address, datagrams and last_seen; "forgotten" and
//    "forgotten_datagrams", the senders that fell out of that bounded list and their datagrams;
//  - evicted: cameras that made room for a newcomer; refused: senders that completed a frame
//    while every camera was live.
std::string cameras_json(const RegistryHealth& health, int scale);

// "2026-12-15T21:03:09.123Z"
std::string iso8601_utc(capture::Time time);

}  // namespace hub
