#include "webrtc/h264_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <mutex>

#include "launcher/logging.h"

namespace live::webrtc {
namespace {

std::string av_error(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

}  // namespace

std::vector<const H264Codec*> encoder_order() {
  std::vector<const H264Codec*> order;
  for (const auto& c : _HW_CODECS) order.push_back(&c);
  order.push_back(&SOFTWARE_CODEC);
  return order;
}

void CodecContextDeleter::operator()(AVCodecContext* context) const { avcodec_free_context(&context); }

std::vector<std::pair<std::size_t, std::size_t>> H264EncoderBase::split_annexb(std::span<const std::uint8_t> s) {
  std::vector<std::pair<std::size_t, std::size_t>> units;
  const std::size_t n = s.size();
  std::size_t i = 0;
  std::size_t start = std::string::npos;
  while (i + 2 < n) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      if (start != std::string::npos) {
        std::size_t end = i;
        while (end > start && s[end - 1] == 0) --end;  // the zero of a 4-byte start code
        if (end > start) units.emplace_back(start, end - start);
      }
      i += 3;
      start = i;
      continue;
    }
    ++i;
  }
  if (start != std::string::npos && start < n) units.emplace_back(start, n - start);
  return units;
}

HardwareH264Encoder::HardwareH264Encoder() {
  // Probing absent hardware makes FFmpeg print errors at every rebuild; the
  // encoder that opened is reported on our own channel instead.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_FATAL); });
}

HardwareH264Encoder::~HardwareH264Encoder() { drop_codec(); }

double HardwareH264Encoder::bitrate_drift(std::int64_t target, std::int64_t encoder_rate) {
  const double rate = static_cast<double>(encoder_rate);
  return std::fabs(static_cast<double>(target) - rate) / std::max(1.0, rate);
}

bool HardwareH264Encoder::needs_rebuild(int width, int height) const {
  if (!codec) return false;
  return width != source_width_ || height != source_height_ || bitrate_drift(target_bitrate, codec->bit_rate) > 0.1;
}

CodecContextPtr HardwareH264Encoder::open_codec(const H264Codec& entry, int width, int height) {
  const AVCodec* encoder = avcodec_find_encoder_by_name(entry.name);
  if (!encoder) throw std::runtime_error(std::string("Unknown encoder '") + entry.name + "'");
  CodecContextPtr context(avcodec_alloc_context3(encoder));
  if (!context) throw std::runtime_error("cannot allocate an encoder context");
  context->width = width;
  context->height = height;
  context->bit_rate = target_bitrate;
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  context->framerate = AVRational{30, 1};
  context->time_base = AVRational{1, 30};
  AVDictionary* options = nullptr;
  for (int i = 0; i < entry.option_count; ++i) av_dict_set(&options, entry.options[i].key, entry.options[i].value, 0);
  if (std::string_view(entry.name) == SOFTWARE_CODEC.name) {
    av_opt_set(context->priv_data, "profile", SOFTWARE_PROFILE, 0);  // a failure here is not fatal
  }
  int rc = avcodec_open2(context.get(), encoder, &options);
  av_dict_free(&options);
  if (rc < 0) throw std::runtime_error(av_error(rc));
  return context;
}

HardwareH264Encoder::Opened HardwareH264Encoder::_make_codec(const AVFrame& frame) {
  // 4:2:0 needs even sizes; an odd last row or column is left out of the
  // picture rather than making every frame of a 1366 x 768 screen fail.
  const int width = frame.width & ~1;
  const int height = frame.height & ~1;
  std::string last_failure = "no encoder tried";
  for (const H264Codec* entry : encoder_order()) {
    try {
      return {open_codec(*entry, width, height), entry->name};
    } catch (const std::exception& e) {
      last_failure = e.what();
    }
  }
  throw EncoderUnavailable("H264 encoder unavailable: " + last_failure);
}

void HardwareH264Encoder::drop_codec() { codec.reset(); }

EncodedFrame HardwareH264Encoder::_encode_frame(AVFrame& frame, bool force_keyframe) {
  if (needs_rebuild(frame.width, frame.height)) {
    buffer_data.clear();
    buffer_pts.reset();
    drop_codec();
  }
  frame.pict_type = force_keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  if (!codec) {
    Opened opened = _make_codec(frame);
    codec = std::move(opened.context);
    codec_name = std::move(opened.name);
    source_width_ = frame.width;
    source_height_ = frame.height;
    log_channel(WEBRTC_CHANNEL)->info("H.264 encoder {} opened at {}x{}", codec_name, codec->width, codec->height);
  }

  // Reading only the even part of an odd frame is the crop: no copy needed.
  AVFrame& yuv = converter_.convert(frame, codec->width, codec->height);
  yuv.pict_type = frame.pict_type;
  yuv.pts = frame_index_++;

  int rc = avcodec_send_frame(codec.get(), &yuv);
  if (rc < 0) throw std::runtime_error("encoding failed: " + av_error(rc));
  EncodedFrame out;
  AVPacket* packet = av_packet_alloc();
  while ((rc = avcodec_receive_packet(codec.get(), packet)) == 0) {
    out.data.insert(out.data.end(), packet->data, packet->data + packet->size);
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  if (rc != AVERROR(EAGAIN) && rc != AVERROR_EOF) throw std::runtime_error("encoding failed: " + av_error(rc));
  if (!out.data.empty()) {
    out.nal_units = split_annexb(out.data);
    buffer_pts = frame.pts;
  }
  return out;
}

}  // namespace live::webrtc
