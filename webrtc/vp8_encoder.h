#pragma once
// VP8 through FFmpeg's libvpx: the stack's encoder for viewers that offer no
// H.264. Each encoded frame goes out whole (one "unit" per frame).
// Thread: one thread at a time, like every encoder.
#include "webrtc/h264_encoder.h"

namespace live::webrtc {

class Vp8Encoder final : public VideoEncoder {
 public:
  Vp8Encoder() = default;
  EncodedFrame _encode_frame(AVFrame& frame, bool force_keyframe) override;

 private:
  CodecContextPtr codec_;
  YuvConverter converter_;
  std::int64_t frame_index_ = 0;
};

}  // namespace live::webrtc
