// What the hub reads of a WHEP client's SDP offer before any WebRTC is made for it: that it is
// SDP, how large, and the H.264 format it will take (packetization mode 1, which the payloader
// sends). Pure, so that every refusal is tested without a session.
#pragma once

#include <optional>
#include <string>

#include "hub/answer/whep_service.h"

namespace hub {

struct WhepOffer {
  int payload = 0;  // the offer's dynamic RTP payload type for that H.264
  // Its profile-level-id as the offer writes it (six hex digits): the payloader's caps carry it,
  // for webrtcbin to find the transceiver the offer's video line asks for.
  std::string profile_level_id;
};

// The H.264 the offer's first video line can receive; none, with `error` saying why (not SDP, no
// video, no H.264 in packetization mode 1, a video line that only sends or is inactive).
std::optional<WhepOffer> read_whep_offer(const std::string& sdp, std::string& error);

}  // namespace hub
