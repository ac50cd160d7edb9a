#pragma once
// The video a connection sends: the branch from our encoder into webrtcbin
// (appsrc, parser, payloader), and the loop that pulls frames from the
// track, encodes them and pushes them in.
//
// The first frame, a key frame, goes into the branch before the answer: its
// caps carry the payloader's SSRC to webrtcbin, which the answer must name.
// Its buffers are dropped before webrtcbin: held there until the connection
// stood, they would give the viewer a first picture a second or more old.
// Once the connection stands (`open`), the stream starts with a fresh
// capture as its key frame, at once, whatever the screen does.
//
// Thread: the session loop. The branch's probes run on GStreamer threads;
// they only set flags and post to the loop.
#include <gst/gst.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "webrtc/chosen_codec.h"
#include "webrtc/h264_encoder.h"
#include "webrtc/rate_control.h"
#include "webrtc/video_track.h"

namespace live::webrtc {

// The payload type inside the video branch for a viewer's type below 96.
inline constexpr int BRANCH_PAYLOAD_TYPE = 96;
// How much of the link's time a frame may take beyond its share: a change
// after a still spell (or a key frame) goes out at most this much ahead of
// the rate, and so queues at most about this long on a link at the target.
inline constexpr std::chrono::milliseconds FRAME_BURST{200};

class VideoSender : public std::enable_shared_from_this<VideoSender> {
 public:
  VideoSender(asio::any_io_executor loop, std::shared_ptr<VideoTrackBase> track, ChosenCodec codec,
              std::int64_t target_bitrate);
  VideoSender(const VideoSender&) = delete;
  VideoSender& operator=(const VideoSender&) = delete;

  // Builds the branch into `pipeline` and links it to `webrtcbin`; throws
  // when it cannot. Before the offer is applied.
  void build(GstElement* pipeline, GstElement* webrtcbin);
  // Starts the media loop (posted: the first capture and encode run while
  // webrtcbin applies the offer on its own thread).
  void start();
  // Returns once the first frame's caps sit on webrtcbin's video pad (the
  // answer then names our SSRC), after `bound` at most, or at close.
  asio::awaitable<void> caps_reached(std::chrono::steady_clock::duration bound);
  // The connection stands: video may reach webrtcbin.
  void open();
  // Ends the media loop. Call once the pipeline has stopped.
  void close();

  // Called on the loop when the video stops for good (the capture broke,
  // no encoder, an encoder that keeps failing), with why. Not at close.
  std::function<void(const std::string& why)> on_failure;
  // Session loop: the viewer's transport-wide feedback, packet by packet,
  // as the RTP session hands it back up the stream. Set before build.
  std::function<void(const std::vector<TransportPacket>& packets)> on_transport_packets;

  // Whether frames are being encoded (the encoder exists).
  bool encoding() const { return encoder_ != nullptr; }
  std::int64_t target_bitrate() const { return target_bitrate_; }
  // In place, with the next frame: no new encoder and no key frame.
  void set_target_bitrate(std::int64_t bits_per_second);
  // What the encoder is given for the target (see encoder_target).
  std::int64_t encoder_target() const;
  // The encoder's rate buffer: FRAME_BURST of the real target.
  std::int64_t burst_bits() const;

  // Whether the next encoded frame will be a key frame (a viewer's PLI/FIR
  // asked for one, or the stream is (re)starting). Any thread.
  bool keyframe_pending() const { return force_keyframe_; }
  // Test seam: sends upstream into the branch the event the RTP payloader
  // turns a viewer's PLI/FIR into.
  bool inject_keyframe_request();

 private:
  asio::awaitable<void> media_loop();
  void encode_and_push(AVFrame& frame);
  void push(const EncodedFrame& out);
  bool caps_on_webrtcbin() const;
  void post(std::function<void(VideoSender&)> fn);
  void watch_keyframe_requests();
  void watch_transport_packets();
  void tell_offered_profile(GstElement* branch);
  // Gives the branch's packets and caps the viewer's payload type on their
  // way into webrtcbin (for types the payloaders cannot be set to).
  void rename_payload_type(GstElement* branch, int payload_type);
  void hold_until_open(GstElement* branch);

  asio::any_io_executor loop_;
  std::shared_ptr<VideoTrackBase> track_;
  const ChosenCodec codec_;
  GstElement* webrtcbin_ = nullptr;  // the pipeline's; valid until close
  GstElement* appsrc_ = nullptr;     // the pipeline's; valid until close
  std::unique_ptr<VideoEncoder> encoder_;
  std::int64_t target_bitrate_;
  std::atomic<bool> force_keyframe_{false};
  // Whether encoded video may reach webrtcbin. Shared with the branch's
  // probe, which must not keep the sender alive.
  std::shared_ptr<std::atomic<bool>> video_open_ = std::make_shared<std::atomic<bool>>(false);
  bool opened_ = false;
  bool closed_ = false;
  int failed_frames_ = 0;  // in a row
  // Sleeps of the loop's coroutines, woken by open, close and the caps.
  asio::steady_timer* open_wake_ = nullptr;
  asio::steady_timer* caps_wake_ = nullptr;
};

}  // namespace live::webrtc
