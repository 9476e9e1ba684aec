// Camera names: what --name gives a camera, which the recordings' paths, the events, the web
// server's routes and MQTT's topics carry as they are.
#pragma once

#include <string>

namespace hub {

// A camera name as --name takes it: 1 to 32 of A-Z, a-z, 0-9, '.', '_' and '-', and not "." or
// "..", so that it stands in a URL path as it is.
bool valid_camera_name(const std::string& name);

// A camera's id in Home Assistant's MQTT discovery, which takes A-Z a-z 0-9 _ - only:
// "frame_hub_" and the camera's id with its dots made underscores. --name refuses a name whose
// id is another camera's (an address's, or another name's), so that no two cameras share one.
std::string home_assistant_id(const std::string& camera);

}  // namespace hub
