// The body of /cameras.json, which the live page also receives over its WebSocket.
#pragma once

#include <string>
#include <vector>

#include "hub/camera_registry.h"

namespace hub {

// {"cameras":[{...},...]}: one object per camera in the order first heard, with id, address,
// name (null without one), state ("live" or "no signal"), fps, frames, broken, datagrams,
// longest_gap_ms, kernel_drops, last_seen (ISO 8601 UTC, milliseconds), and width and height of
// the streams (the frame's 160x120 times `scale`).
std::string cameras_json(const std::vector<CameraHealth>& cameras, int scale);

// "2026-12-15T21:03:09.123Z"
std::string iso8601_utc(capture::Time time);

}  // namespace hub
