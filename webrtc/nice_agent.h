#pragma once
// What we ask of libnice through webrtcbin's ICE agent.
//
// Thread: the session thread.
#include <gst/gst.h>

namespace live::webrtc {

// How many local candidates the ICE agent holds so far, over all its
// streams. webrtcbin copies each into the local description on its own
// thread a little later, one at a time.
int agent_candidate_count(GstElement* webrtcbin);

// Adds the loopback and every other local address to the agent and tunes it
// for answering browsers (no UPnP, short STUN retries, keep-alive checks).
void add_local_addresses(GstElement* webrtcbin);

}  // namespace live::webrtc
