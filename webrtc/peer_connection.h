#pragma once
// The WebRTC stack as the session sees it: W3C-shaped operations over
// GStreamer's webrtcbin, as the answering side.
//
// Thread: every operation and every event handler runs on the session loop
// that created the connection. GStreamer's own threads never run session
// code: they post to that loop and return.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "webrtc/connection_state.h"
#include "webrtc/ice_servers.h"
#include "webrtc/video_track.h"

namespace live::webrtc {

struct RTCConfiguration {
  std::vector<RTCIceServer> iceServers;
  // The most the video may take, bits a second (as W3C's
  // RTCRtpEncodingParameters.maxBitrate); 0: the rate control's own ceiling.
  std::int64_t maxBitrate = 0;
};

struct RTCSessionDescription {
  std::string type;  // "offer" / "answer"
  std::string sdp;
};

// One local candidate as the stack gathered it; by the time its event runs
// the local description holds it too.
struct RTCIceCandidate {
  std::string candidate;  // "candidate:..." (the SDP attribute without "a=")
  unsigned sdpMLineIndex = 0;
  std::string type;  // "host", "srflx", "prflx", "relay"
};

// The kinds of ICE server the agent took from the configuration.
struct IceServerKinds {
  bool stun = false;
  bool turn = false;
};

// One data channel the viewer opened. Thread: the session loop.
class RTCDataChannel {
 public:
  std::string label;
  // Text messages (binary = false) and byte messages, in delivery order.
  std::function<void(const std::string& payload, bool binary)> on_message;

  // Sends a text message to the viewer, whole, in order with this channel's
  // others. False when it cannot go (the channel or the connection closed).
  bool send(const std::string& text) const { return send_ && send_(text); }
  // Bytes handed to send and not yet to the network (W3C bufferedAmount).
  std::uint64_t bufferedAmount() const { return buffered_ ? buffered_() : 0; }
  // Where send and bufferedAmount go: set by the stack for the viewer's
  // channels, by a test for a channel of its own.
  void set_transport(std::function<bool(const std::string&)> send, std::function<std::uint64_t()> buffered) {
    send_ = std::move(send);
    buffered_ = std::move(buffered);
  }

 private:
  std::function<bool(const std::string&)> send_;
  std::function<std::uint64_t()> buffered_;
};

// How long the viewer's RTCP may stay away before the connection counts as
// "disconnected" and then "failed" (its receiver reports come about once a
// second).
struct SilenceLimits {
  std::chrono::milliseconds disconnected{6000};
  std::chrono::milliseconds failed{20000};
};

class RTCPeerConnection {
 public:
  RTCPeerConnection(asio::any_io_executor loop, RTCConfiguration configuration);
  ~RTCPeerConnection();
  RTCPeerConnection(const RTCPeerConnection&) = delete;
  RTCPeerConnection& operator=(const RTCPeerConnection&) = delete;

  // Before the offer is applied: the stack sends this track on the offer's
  // video section, pulling frames with recv.
  void addTrack(std::shared_ptr<VideoTrackBase> track);

  asio::awaitable<void> setRemoteDescription(RTCSessionDescription offer);
  asio::awaitable<RTCSessionDescription> createAnswer();
  asio::awaitable<void> setLocalDescription(RTCSessionDescription answer);

  RTCIceGatheringState iceGatheringState() const;
  IceServerKinds iceServerKinds() const;
  // How many local candidates the ICE agent has gathered so far. The local
  // description catches up with them a moment later, one by one: until it
  // holds as many, it lacks some.
  int gatheredCandidateCount() const;
  std::optional<RTCSessionDescription> localDescription() const;
  // W3C meaning: reaches "disconnected"/"failed"/"closed" when the viewer goes
  // away, derived from the peer's RTCP, its BYE and the SCTP association,
  // since ICE consent checks are missing from this libnice.
  RTCPeerConnectionState connectionState() const;
  // The codec negotiated for video ("" before the offer or without video).
  std::string negotiatedCodec() const;
  // How the viewer went, once the state says it has ("failed"/"closed");
  // `stayed` before, and when we closed ourselves.
  ViewerDeparture viewer_departure() const;
  // Why our own video stopped and failed the connection ("" while it runs).
  const std::string& video_failure() const;
  // Test seam: shorter silence bounds.
  void set_silence_limits(SilenceLimits limits);

  // The most the video may take from now on, bits a second (0: the rate
  // control's own ceiling), as RTCRtpSender.setParameters would change
  // maxBitrate: in place, the target kept where it is unless the new
  // ceiling is below it, and handed on to the track and the encoder.
  void setMaxBitrate(std::int64_t max_bitrate);

  // Whether the next encoded frame will be a key frame (a viewer's PLI/FIR
  // asked for one, or the stream is (re)starting).
  bool keyframe_pending() const;
  // Test seam: sends upstream into the video branch the event the RTP
  // payloader turns a viewer's PLI/FIR into. False without a video branch.
  bool inject_keyframe_request();

  std::function<void(std::shared_ptr<RTCDataChannel>)> on_datachannel;
  std::function<void()> on_connectionstatechange;
  // Each local candidate as it is gathered, and each change of
  // iceGatheringState, as W3C's "icecandidate" and "icegatheringstatechange".
  std::function<void(const RTCIceCandidate&)> on_icecandidate;
  std::function<void()> on_icegatheringstatechange;

  // Ends everything; closing twice does nothing.
  asio::awaitable<void> close();
  void close_now();

  struct Impl;

 private:
  void build(const RTCConfiguration& configuration);
  void release();  // stops GStreamer and frees the callbacks' context
  std::shared_ptr<Impl> impl_;
  IceServerKinds ice_kinds_;
};

// Whether this machine has every part a session needs: GStreamer's
// elements (webrtcbin, ICE, DTLS, SRTP, SCTP, RTP, the parser and
// payloaders) and a video encoder. A package built without one of its
// plugins still starts; without this check it would take viewers it cannot
// serve.
struct StackReadiness {
  std::vector<std::string> missing;   // element factories, or encoders ("libx264")
  std::vector<std::string> packages;  // the Debian packages that bring them
  bool ready() const { return missing.empty(); }
  // "缺少 WebRTC 组件 nicesrc、nicesink（软件包 gstreamer1.0-nice）"
  std::string text() const;
};
// Looks the parts up in GStreamer's registry and FFmpeg; GStreamer must be
// initialised. Cheap: nothing is loaded.
StackReadiness check_stack();

// Pays once per process for what the first negotiation would otherwise pay:
// the DTLS certificate, and loading the plugins and element classes of
// webrtcbin and the video branch.
void warm_up_stack();

}  // namespace live::webrtc
