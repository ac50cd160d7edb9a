/*
 * Turns connection states, gathering states and a viewer's departure into text by plain switches
 * that keep no state. The switches have no default case, so a compiler can warn when an enumerator
 * is added without its text; the return after each one serves only values outside the enum.
 */
#include "webrtc/connection_state.h"

namespace live::webrtc {

std::string_view to_string(RTCPeerConnectionState state) {
  switch (state) {
    case RTCPeerConnectionState::new_: return "new";
    case RTCPeerConnectionState::connecting: return "connecting";
    case RTCPeerConnectionState::connected: return "connected";
    case RTCPeerConnectionState::disconnected: return "disconnected";
    case RTCPeerConnectionState::failed: return "failed";
    case RTCPeerConnectionState::closed: return "closed";
  }
  return "new";
}

std::string_view to_string(RTCIceGatheringState state) {
  switch (state) {
    case RTCIceGatheringState::new_: return "new";
    case RTCIceGatheringState::gathering: return "gathering";
    case RTCIceGatheringState::complete: return "complete";
  }
  return "new";
}

std::string ViewerDeparture::text() const {
  switch (how) {
    case How::stayed: return "";
    case How::said_goodbye: return "it said goodbye (RTCP BYE)";
    case How::closed_connection: return "it closed its connection";
    case How::went_silent:
      // The cast drops the fraction instead of rounding: 20999 ms reads "20 s", and anything under
      // a second "0 s".
      return "nothing heard from it for " +
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(silence).count()) + " s";
    case How::connection_failed: return "its connection failed";
    case How::connection_closed: return "its connection closed";
  }
  return "";
}

}  // namespace live::webrtc
