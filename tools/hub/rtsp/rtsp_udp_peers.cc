/*
 * Drops the datagrams that a media's udpsrc elements receive from anyone outside a list of known
 * peers. filter_udp_peers puts a shared, mutex-guarded list on the media and watches its pipeline;
 * a udpsrc added after that gets a pad probe that looks each sender up in the same list.
 * set_udp_peers and add_udp_peers reach the list through the media, so they do nothing before
 * filter_udp_peers has run, and their changes also apply to probes already in place.
 */
#include "hub/rtsp/rtsp_udp_peers.h"

#include <gio/gio.h>
#include <gst/net/gstnetaddressmeta.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

namespace hub {
namespace {

constexpr const char* PEERS_KEY = "frame-hub-udp-peers";

// A media's peers, shared by the media (its data under PEERS_KEY) and the probes of its udpsrcs.
struct Peers {
  std::mutex mutex;
  std::vector<UdpPeer> list;

  bool has(const UdpPeer& peer) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::find(list.begin(), list.end(), peer) != list.end();
  }
};

using SharedPeers = std::shared_ptr<Peers>;

// Frees one holder's shared_ptr, not the list: Peers goes with its last holder, so a probe that
// outlives the media's data still has a valid list.
void delete_shared_peers(gpointer data) { delete static_cast<SharedPeers*>(data); }
void delete_closure_peers(gpointer data, GClosure*) { delete_shared_peers(data); }

// The pointer is borrowed from the media's data, so the caller must keep the media alive while
// using it.
Peers* peers_of(GstRTSPMedia* media) {
  const auto* shared = static_cast<SharedPeers*>(g_object_get_data(G_OBJECT(media), PEERS_KEY));
  return shared != nullptr ? shared->get() : nullptr;
}

// Where a datagram came from, as udpsrc tells; an empty address when it does not.
UdpPeer sender_of(GstBuffer* buffer) {
  GstNetAddressMeta* meta = gst_buffer_get_net_address_meta(buffer);
  if (meta == nullptr || !G_IS_INET_SOCKET_ADDRESS(meta->addr)) return {"", 0};
  auto* address = G_INET_SOCKET_ADDRESS(meta->addr);
  gchar* text = g_inet_address_to_string(g_inet_socket_address_get_address(address));
  UdpPeer peer{text, g_inet_socket_address_get_port(address)};
  // The text is GLib's allocation; `peer` already holds its own copy.
  g_free(text);
  return peer;
}

// On the udpsrc's thread: a datagram from anyone but a peer goes no further.
GstPadProbeReturn drop_strangers(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer == nullptr) return GST_PAD_PROBE_OK;
  const UdpPeer sender = sender_of(buffer);
  return !sender.address.empty() && (*static_cast<SharedPeers*>(data))->has(sender)
             ? GST_PAD_PROBE_OK
             : GST_PAD_PROBE_DROP;
}

void on_element_added(GstBin*, GstElement* element, gpointer data) {
  // An element's own name can be anything, so its factory's name tells its kind.
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory == nullptr ||
      std::string(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory))) != "udpsrc")
    return;
  GstPad* pad = gst_element_get_static_pad(element, "src");
  if (pad == nullptr) return;
  // Each probe owns a copy of the shared_ptr, which GStreamer deletes when the probe is removed.
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, drop_strangers,
                    new SharedPeers(*static_cast<SharedPeers*>(data)), delete_shared_peers);
  gst_object_unref(pad);
}

}  // namespace

std::vector<UdpPeer> udp_peers_of(const GstRTSPTransport& transport) {
  if (transport.lower_transport != GST_RTSP_LOWER_TRANS_UDP || transport.destination == nullptr)
    return {};
  std::vector<UdpPeer> peers;
  // A port outside 1 to 65535 yields no peer: ports 5000 and 5001 give two peers, 5000 and 0 only
  // one.
  for (const int port : {transport.client_port.min, transport.client_port.max})
    if (port > 0 && port <= 65535)
      peers.push_back({transport.destination, static_cast<std::uint16_t>(port)});
  return peers;
}

void filter_udp_peers(GstRTSPMedia* media) {
  auto* shared = new SharedPeers(std::make_shared<Peers>());
  g_object_set_data_full(G_OBJECT(media), PEERS_KEY, shared, delete_shared_peers);
  GstElement* bin = gst_rtsp_media_get_element(media);
  // The media's pipeline, to which GStreamer adds each stream's udpsrc once a player sets it up
  // over UDP.
  GstObject* pipeline = gst_object_get_parent(GST_OBJECT(bin));
  gst_object_unref(bin);
  if (pipeline == nullptr) return;
  // The handler's own copy lives until the closure is destroyed, when delete_closure_peers frees
  // it.
  g_signal_connect_data(pipeline, "element-added", G_CALLBACK(on_element_added),
                        new SharedPeers(*shared), delete_closure_peers,
                        static_cast<GConnectFlags>(0));
  gst_object_unref(pipeline);
}

void set_udp_peers(GstRTSPMedia* media, std::vector<UdpPeer> peers) {
  Peers* known = peers_of(media);
  if (known == nullptr) return;
  std::lock_guard<std::mutex> lock(known->mutex);
  known->list = std::move(peers);
}

void add_udp_peers(GstRTSPMedia* media, const std::vector<UdpPeer>& peers) {
  Peers* known = peers_of(media);
  if (known == nullptr) return;
  std::lock_guard<std::mutex> lock(known->mutex);
  // A peer already listed is skipped, so adding the same player again leaves the list as it was.
  for (const UdpPeer& peer : peers)
    if (std::find(known->list.begin(), known->list.end(), peer) == known->list.end())
      known->list.push_back(peer);
}

}  // namespace hub
