#pragma once
// The stack's video codecs: the ordered, process-wide list it negotiates
// from, and the factory that gives an encoder for a negotiated codec.
//
// Thread: the list and the factory are changed once at component load,
// before any session exists; afterwards sessions only read them.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "webrtc/h264_encoder.h"

namespace live::webrtc {

struct CodecDescription {
  std::string mime_type;  // "video/H264", "video/VP8"
  int clock_rate = 90000;
  std::string fmtp{};     // H.264: "packetization-mode=1;profile-level-id=42e01f"
};

// In order of preference: the offer's video is sent with the first codec
// family of this list that the offer carries in a form we can send (the
// rules per payload are in codec_negotiation.h).
std::vector<CodecDescription>& video_codecs();

using EncoderFactory = std::function<std::unique_ptr<VideoEncoder>(const CodecDescription&)>;
EncoderFactory& encoder_factory();

// The stack's own factory: VP8 through FFmpeg's libvpx, H.264 through libx264.
std::unique_ptr<VideoEncoder> stack_encoder(const CodecDescription& codec);

bool is_h264(const CodecDescription& codec);

// Once at component load: H.264 entries first (in place), and get_encoder as
// the factory, the previous factory kept for every other codec.
void _install_h264_preference();
std::unique_ptr<VideoEncoder> get_encoder(const CodecDescription& codec);

}  // namespace live::webrtc
