#define GST_USE_UNSTABLE_API
#include "webrtc/nice_agent.h"

#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>
#include <nice/interfaces.h>

namespace live::webrtc {

int agent_candidate_count(GstElement* webrtcbin) {
  GstWebRTCICE* ice = nullptr;
  g_object_get(webrtcbin, "ice-agent", &ice, nullptr);
  if (!ice) return 0;
  NiceAgent* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  int count = 0;
  if (agent) {
    // Stream ids count up from 1; a bundle has one stream, an unbundled
    // offer one per section; a stream has one component with rtcp-mux.
    for (guint stream = 1, missing = 0; missing < 4; ++stream) {
      bool any = false;
      for (guint component = 1; component <= 2; ++component) {
        GSList* candidates = nice_agent_get_local_candidates(agent, stream, component);
        any = any || candidates;
        count += static_cast<int>(g_slist_length(candidates));
        g_slist_free_full(candidates, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
      }
      missing = any ? 0 : missing + 1;
    }
    g_object_unref(agent);
  }
  gst_object_unref(ice);
  return count;
}

void add_local_addresses(GstElement* webrtcbin) {
  // libnice leaves loopback out when other interfaces exist; a viewer on
  // this very machine (and every test) needs it, real viewers need the rest.
  GstWebRTCICE* ice = nullptr;
  g_object_get(webrtcbin, "ice-agent", &ice, nullptr);
  if (!ice) return;
  NiceAgent* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  if (agent) {
    GList* ips = nice_interfaces_get_local_ips(TRUE);
    for (GList* i = ips; i; i = i->next) {
      NiceAddress address;
      nice_address_init(&address);
      if (nice_address_set_from_string(&address, static_cast<const char*>(i->data))) {
        nice_agent_add_local_address(agent, &address);
      }
    }
    g_list_free_full(ips, g_free);
    // No UPnP: browsers do without it, it multicasts to the whole LAN, and
    // libnice holds every host candidate back until its discovery times out
    // (200 ms of every answer). STUN gives up after about 0.3 s instead of
    // 2 s: the answer leaves after at most 0.8 s of gathering anyway, and an
    // interface that cannot reach the server (a VPN, a container bridge)
    // would otherwise hold every answer for the whole wait.
    g_object_set(agent, "keepalive-conncheck", TRUE, "upnp", FALSE, "stun-initial-timeout", 200u,
                 "stun-max-retransmissions", 2u, nullptr);
    g_object_unref(agent);
  }
  gst_object_unref(ice);
}

}  // namespace live::webrtc
