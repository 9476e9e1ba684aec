#include "hub/webrtc/whep_offer.h"

#include <gst/sdp/sdp.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string_view>

namespace hub {
namespace {

using Message = std::unique_ptr<GstSDPMessage, decltype(&gst_sdp_message_free)>;

bool hex6(std::string_view text) {
  if (text.size() != 6) return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// A parameter of an fmtp line ("profile-level-id=42e01f;packetization-mode=1").
std::string_view parameter(std::string_view fmtp, std::string_view name) {
  while (!fmtp.empty()) {
    const auto end = fmtp.find(';');
    std::string_view item = fmtp.substr(0, end);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    if (item.size() > name.size() && item.substr(0, name.size()) == name &&
        item[name.size()] == '=')
      return item.substr(name.size() + 1);
    if (end == std::string_view::npos) break;
    fmtp.remove_prefix(end + 1);
  }
  return {};
}

// The format's text after "PT " in the media's attributes named `key`, if any.
std::string_view attribute_for(const GstSDPMedia* media, const char* key, int payload) {
  const std::string prefix = std::to_string(payload) + " ";
  for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
    const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, i);
    if (!attribute->key || !attribute->value || std::strcmp(attribute->key, key) != 0) continue;
    const std::string_view value(attribute->value);
    if (value.substr(0, prefix.size()) == prefix) return value.substr(prefix.size());
  }
  return {};
}

bool has_attribute(const GstSDPMedia* media, const char* key) {
  return gst_sdp_media_get_attribute_val(media, key) != nullptr;
}

}  // namespace

std::optional<WhepOffer> read_whep_offer(const std::string& sdp, std::string& error) {
  if (sdp.size() > kWhepOfferLimit) {
    error = "The offer is larger than " + std::to_string(kWhepOfferLimit / 1024) + " KiB.";
    return std::nullopt;
  }
  if (sdp.rfind("v=0", 0) != 0) {
    error = "The offer is not SDP.";
    return std::nullopt;
  }
  GstSDPMessage* made = nullptr;
  gst_sdp_message_new(&made);
  Message message(made, gst_sdp_message_free);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()),
                                   static_cast<guint>(sdp.size()), made) != GST_SDP_OK ||
      gst_sdp_message_medias_len(made) == 0) {
    error = "The offer is not SDP with a media line.";
    return std::nullopt;
  }
  for (guint m = 0; m < gst_sdp_message_medias_len(made); ++m) {
    const GstSDPMedia* media = gst_sdp_message_get_media(made, m);
    if (!media->media || std::strcmp(media->media, "video") != 0) continue;
    if (has_attribute(media, "sendonly") || has_attribute(media, "inactive")) {
      error = "The offer's video line does not receive (sendonly or inactive).";
      return std::nullopt;
    }
    if (!has_attribute(media, "ice-ufrag") &&
        !gst_sdp_message_get_attribute_val(made, "ice-ufrag")) {
      error = "The offer has no ICE credentials (ice-ufrag).";
      return std::nullopt;
    }
    for (guint f = 0; f < gst_sdp_media_formats_len(media); ++f) {
      const char* format = gst_sdp_media_get_format(media, f);
      const int payload = format ? std::atoi(format) : -1;
      if (payload < 96 || payload > 127) continue;
      const std::string_view map = attribute_for(media, "rtpmap", payload);
      if (map.size() < 5 || !(map.substr(0, 5) == "H264/" || map.substr(0, 5) == "h264/")) continue;
      const std::string_view fmtp = attribute_for(media, "fmtp", payload);
      if (parameter(fmtp, "packetization-mode") != "1") continue;
      const std::string_view profile = parameter(fmtp, "profile-level-id");
      // Any of the baseline profiles (42xxxx) decodes the encoder's constrained baseline.
      if (!hex6(profile) || profile.substr(0, 2) != "42") continue;
      return WhepOffer{payload, std::string(profile)};
    }
    error = "The offer's video takes no H.264 of the baseline profile in packetization mode 1.";
    return std::nullopt;
  }
  error = "The offer has no video line.";
  return std::nullopt;
}

}  // namespace hub
