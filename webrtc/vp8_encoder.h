#pragma once
// VP8 for viewers that offer no H.264 we can send: libvpx through
// GStreamer's vp8enc, driven frame by frame through pads of our own (no
// pipeline, no thread of its own). vp8enc hands a new target bit rate to the
// running libvpx encoder; FFmpeg 5.1's libvpx wrapper keeps the rate it was
// opened with, so following the viewer's feedback there meant a new encoder,
// and a key frame, at every step. Each encoded frame goes out whole (one
// "unit" per frame).
//
// Thread: one thread at a time, like every encoder (the session's); vp8enc
// runs inside _encode_frame on that thread.
#include <memory>

#include "webrtc/h264_encoder.h"

namespace live::webrtc {

class Vp8Encoder final : public VideoEncoder {
 public:
  Vp8Encoder();
  ~Vp8Encoder() override;
  Vp8Encoder(const Vp8Encoder&) = delete;
  Vp8Encoder& operator=(const Vp8Encoder&) = delete;

  // Throws EncoderUnavailable when vp8enc is missing or does not start.
  EncodedFrame _encode_frame(AVFrame& frame, bool force_keyframe) override;

  // How many times an encoder was started (the first frame, a new size).
  int encoders_started() const { return started_; }
  // The rate the running encoder was last given, in bits per second.
  std::int64_t running_bitrate() const { return running_bitrate_; }

  struct Impl;

 private:
  void start(int width, int height);
  void stop();
  std::unique_ptr<Impl> impl_;
  YuvConverter converter_;
  std::int64_t frame_index_ = 0;
  std::int64_t running_bitrate_ = 0;
  int started_ = 0;
};

}  // namespace live::webrtc
