#pragma once
// The states of a peer connection, as W3C names them, and how a viewer
// left. Values, not texts: the texts are for records and people.
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

namespace live::webrtc {

enum class RTCPeerConnectionState { new_, connecting, connected, disconnected, failed, closed };
enum class RTCIceGatheringState { new_, gathering, complete };

// "new", "connecting", ...: the W3C spelling.
std::string_view to_string(RTCPeerConnectionState state);
std::string_view to_string(RTCIceGatheringState state);

// An operation on a peer connection that was closed, or that closed while
// the operation waited: how a run closed mid-negotiation ends, not a fault.
struct ConnectionClosed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Over for good: "failed" and "closed".
inline bool is_final(RTCPeerConnectionState state) {
  return state == RTCPeerConnectionState::failed || state == RTCPeerConnectionState::closed;
}

// How the viewer went, once the connection says it has.
struct ViewerDeparture {
  enum class How {
    stayed,             // it has not gone, or we ended the connection ourselves
    said_goodbye,       // its RTCP BYE
    closed_connection,  // its SCTP association went down
    went_silent,        // no RTCP for the failure bound
    connection_failed,  // the stack's own state failed
    connection_closed,  // the stack's own state closed
  };
  How how = How::stayed;
  std::chrono::milliseconds silence{0};  // the bound, for went_silent

  bool gone() const { return how != How::stayed; }
  // "it said goodbye (RTCP BYE)", "it closed its connection", "nothing heard
  // from it for 20 s", "its connection failed"/"closed"; "" while it stayed.
  std::string text() const;
};

}  // namespace live::webrtc
