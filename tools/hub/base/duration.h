// Durations as the command line takes them and as the hub's messages say them.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace hub {

// A duration as --max-clip takes it: whole numbers each followed by h, m or s ("90s", "30m",
// "1h30m"), or a bare number of seconds; nullopt for other text or 0.
std::optional<std::chrono::seconds> parse_duration(const std::string& text);
// A duration as people read it: "1 h", "1 h 30 min", "90 min"... as "1 h 30 min", "45 s".
std::string duration_text(std::chrono::seconds duration);

}  // namespace hub
