// Whom a camera's RTSP media takes datagrams from: the address and ports of its UDP players only.
// GStreamer's server binds one RTCP socket per stream, which every player's reports reach, and
// hands its RTP session whatever comes there. Another sender's report with a player's SSRC, or
// with the stream's own, would be taken for a collision (the stream's SSRC changes under every
// player), and a flood of new SSRCs would make a source of each; none of them gets that far.
// GStreamer itself counts a report as a sign of a session's player only from that player's
// address and ports; this keeps everyone else from its RTP session at all.
#pragma once

#include <gst/rtsp-server/rtsp-server.h>

#include <cstdint>
#include <string>
#include <vector>

namespace hub {

// Where a UDP player's RTP and RTCP come from: its address, and each of its two ports.
struct UdpPeer {
  std::string address;  // as GLib writes it, e.g. "127.0.0.1"
  std::uint16_t port;
  bool operator==(const UdpPeer& other) const {
    return port == other.port && address == other.address;
  }
};

// The peers of `transport`: none for one over the RTSP connection.
std::vector<UdpPeer> udp_peers_of(const GstRTSPTransport& transport);

// From now on, every udpsrc added to `media`'s pipeline passes datagrams from `media`'s peers
// only (none until set_udp_peers or add_udp_peers). On the loop's thread, once, when the media is
// configured.
void filter_udp_peers(GstRTSPMedia* media);

// The peers of `media`'s current players, replacing those it had; safe from any thread.
void set_udp_peers(GstRTSPMedia* media, std::vector<UdpPeer> peers);

// One more player's, as its SETUP is answered.
void add_udp_peers(GstRTSPMedia* media, const std::vector<UdpPeer>& peers);

}  // namespace hub
