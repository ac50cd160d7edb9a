/*
 * Keeps the process-wide codec list and encoder factory, each a function-local static handed out
 * by reference, so callers change the shared object itself. Until _install_h264_preference() runs,
 * the factory is stack_encoder; afterwards get_encoder takes H.264 itself and passes other codecs
 * to the factory saved before it.
 */
#include "webrtc/codecs.h"

#include <algorithm>
#include <cctype>

#include "webrtc/vp8_encoder.h"

namespace live::webrtc {
namespace {

// H.264 restricted to libx264: what the stack offers without our preference.
class SoftwareH264Encoder final : public HardwareH264Encoder {
 protected:
  CodecContextPtr open_codec(const H264Codec& entry, int width, int height) override {
    // Entries are told apart by address, so even an equal copy of SOFTWARE_CODEC is refused.
    if (&entry != &SOFTWARE_CODEC) throw std::runtime_error("not used by the stack's own encoder");
    return HardwareH264Encoder::open_codec(entry, width, height);
  }
};

// Empty until the install step fills it; get_encoder then falls back to stack_encoder.
EncoderFactory& previous_factory() {
  static EncoderFactory factory;
  return factory;
}

}  // namespace

std::vector<CodecDescription>& video_codecs() {
  static std::vector<CodecDescription> codecs{
      {"video/VP8", 90000, ""},
      {"video/H264", 90000, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"},
      {"video/H264", 90000, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f"},
  };
  return codecs;
}

EncoderFactory& encoder_factory() {
  static EncoderFactory factory = stack_encoder;
  return factory;
}

bool is_h264(const CodecDescription& codec) {
  std::string mime = codec.mime_type;
  std::transform(mime.begin(), mime.end(), mime.begin(), [](unsigned char c) { return std::tolower(c); });
  return mime == "video/h264";
}

std::unique_ptr<VideoEncoder> stack_encoder(const CodecDescription& codec) {
  if (is_h264(codec)) return std::make_unique<SoftwareH264Encoder>();
  std::string mime = codec.mime_type;
  std::transform(mime.begin(), mime.end(), mime.begin(), [](unsigned char c) { return std::tolower(c); });
  if (mime == "video/vp8") return std::make_unique<Vp8Encoder>();
  return nullptr;
}

void _install_h264_preference() {
  auto& codecs = video_codecs();
  std::vector<CodecDescription> h264, others;
  // Both groups keep their inner order: VP8, H264 42e01f, H264 42001f becomes 42e01f, 42001f, VP8.
  for (const auto& c : codecs) (is_h264(c) ? h264 : others).push_back(c);
  if (!h264.empty()) {
    h264.insert(h264.end(), others.begin(), others.end());
    codecs.swap(h264);
  }
  // Save before replacing: were get_encoder stored as its own predecessor, which a second call
  // would also do, a VP8 request would recurse without end.
  previous_factory() = encoder_factory();
  encoder_factory() = get_encoder;
}

std::unique_ptr<VideoEncoder> get_encoder(const CodecDescription& codec) {
  if (is_h264(codec)) return std::make_unique<HardwareH264Encoder>();
  auto& previous = previous_factory();
  return previous ? previous(codec) : stack_encoder(codec);
}

}  // namespace live::webrtc
