#include "webrtc/h264_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <climits>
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

bool h264_full_chroma_available() {
  static const bool available = [] {
    const AVCodec* encoder = avcodec_find_encoder_by_name(SOFTWARE_CODEC.name);
    if (!encoder || !encoder->pix_fmts) return false;
    for (const AVPixelFormat* f = encoder->pix_fmts; *f != AV_PIX_FMT_NONE; ++f) {
      if (*f == AV_PIX_FMT_YUV444P) return true;
    }
    return false;
  }();
  return available;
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

namespace {

int nal_type(std::span<const std::uint8_t> unit) { return unit.empty() ? -1 : unit[0] & 0x1F; }
bool is_slice(int type) { return type >= 1 && type <= 5; }
constexpr int NAL_IDR = 5, NAL_SPS = 7, NAL_PPS = 8, NAL_AUD = 9;

void append_unit(EncodedFrame& out, std::span<const std::uint8_t> unit) {
  static constexpr std::uint8_t START[] = {0, 0, 0, 1};
  out.data.insert(out.data.end(), START, START + 4);
  out.nal_units.emplace_back(out.data.size(), unit.size());
  out.data.insert(out.data.end(), unit.begin(), unit.end());
}

}  // namespace

EncodedFrame H264EncoderBase::one_parameter_set_per_picture(const EncodedFrame& picture, std::vector<std::uint8_t>& last_sps,
                                                            std::vector<std::uint8_t>& last_pps) {
  bool key = false;
  bool sps_before_slice = false, pps_before_slice = false;
  bool seen_slice = false;
  for (std::size_t i = 0; i < picture.nal_units.size(); ++i) {
    const auto unit = picture.nal(i);
    const int type = nal_type(unit);
    if (type == NAL_SPS) last_sps.assign(unit.begin(), unit.end());
    if (type == NAL_PPS) last_pps.assign(unit.begin(), unit.end());
    if (!seen_slice) {
      sps_before_slice |= type == NAL_SPS;
      pps_before_slice |= type == NAL_PPS;
    }
    key |= type == NAL_IDR;
    seen_slice |= is_slice(type);
  }
  EncodedFrame out;
  out.data.reserve(picture.data.size() + 8 + last_sps.size() + last_pps.size());
  seen_slice = false;
  bool inserted = !key;
  for (std::size_t i = 0; i < picture.nal_units.size(); ++i) {
    const auto unit = picture.nal(i);
    const int type = nal_type(unit);
    if (!inserted && type != NAL_AUD) {
      // A key frame the decoder can start from: parameter sets it lacks go
      // at the head of the picture (after an access unit delimiter).
      inserted = true;
      if (!sps_before_slice && !last_sps.empty()) append_unit(out, last_sps);
      if (!pps_before_slice && !last_pps.empty()) append_unit(out, last_pps);
    }
    seen_slice |= is_slice(type);
    if (type == NAL_SPS || type == NAL_PPS) {
      // Once each, before the first slice: a repeat of one already given,
      // or one between slices, goes.
      if (seen_slice) continue;
      bool repeat = false;
      for (std::size_t k = 0; k < out.nal_units.size() && !repeat; ++k) {
        const auto earlier = out.nal(k);
        repeat = std::equal(earlier.begin(), earlier.end(), unit.begin(), unit.end());
      }
      if (repeat) continue;
    }
    append_unit(out, unit);
  }
  return out;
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
  if (width != source_width_ || height != source_height_) return true;
  return !rate_in_place_ && bitrate_drift(target_bitrate, codec->bit_rate) > 0.1;
}

void HardwareH264Encoder::apply_target_in_place() {
  if (!codec || (codec->bit_rate == target_bitrate && codec->rc_buffer_size == rate_buffer())) return;
  // libx264's wrapper compares these with what x264 runs at before every
  // frame and reconfigures x264 when they differ: no new encoder, no IDR.
  codec->bit_rate = target_bitrate;
  if (codec->rc_max_rate > 0) {
    codec->rc_max_rate = target_bitrate;
    codec->rc_buffer_size = rate_buffer();
  }
}

CodecContextPtr HardwareH264Encoder::open_codec(const H264Codec& entry, int width, int height) {
  const AVCodec* encoder = avcodec_find_encoder_by_name(entry.name);
  if (!encoder) throw std::runtime_error(std::string("Unknown encoder '") + entry.name + "'");
  CodecContextPtr context(avcodec_alloc_context3(encoder));
  if (!context) throw std::runtime_error("cannot allocate an encoder context");
  context->width = width;
  context->height = height;
  context->bit_rate = target_bitrate;
  context->pix_fmt = full_chroma ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_YUV420P;
  context->framerate = AVRational{ENCODER_FRAME_RATE, 1};
  context->time_base = AVRational{1, ENCODER_FRAME_RATE};
  if (entry.rate_in_place) {
    // A rate buffer of one second: x264 only follows a new average rate
    // promptly under VBV, and can only have VBV changed if it was on from
    // the start.
    context->rc_max_rate = target_bitrate;
    context->rc_buffer_size = rate_buffer();
  }
  AVDictionary* options = nullptr;
  for (int i = 0; i < entry.option_count; ++i) av_dict_set(&options, entry.options[i].key, entry.options[i].value, 0);
  if (std::string_view(entry.name) == SOFTWARE_CODEC.name) {
    // A failure here is not fatal.
    av_opt_set(context->priv_data, "profile", full_chroma ? FULL_CHROMA_PROFILE : SOFTWARE_PROFILE, 0);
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
    if (full_chroma && entry != &SOFTWARE_CODEC) continue;
    try {
      return {open_codec(*entry, width, height), entry->name, entry};
    } catch (const std::exception& e) {
      last_failure = e.what();
    }
  }
  throw EncoderUnavailable("H264 encoder unavailable: " + last_failure);
}

int HardwareH264Encoder::rate_buffer() const {
  return static_cast<int>(std::min<std::int64_t>(buffer_bits > 0 ? buffer_bits : target_bitrate, INT32_MAX));
}

void HardwareH264Encoder::drop_codec() {
  codec.reset();
  rate_in_place_ = false;
}

EncodedFrame HardwareH264Encoder::_encode_frame(AVFrame& frame, bool force_keyframe) {
  if (needs_rebuild(frame.width, frame.height)) {
    buffer_data.clear();
    buffer_pts.reset();
    drop_codec();
  }
  frame.pict_type = force_keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  if (rate_in_place_) apply_target_in_place();
  if (!codec) {
    Opened opened = _make_codec(frame);
    codec = std::move(opened.context);
    codec_name = std::move(opened.name);
    rate_in_place_ = opened.entry && opened.entry->rate_in_place;
    source_width_ = frame.width;
    source_height_ = frame.height;
    log_channel(WEBRTC_CHANNEL)->info("H.264 encoder {} opened at {}x{}", codec_name, codec->width, codec->height);
  }

  // Reading only the even part of an odd frame is the crop: no copy needed.
  // An I420 frame (the screen track's) goes in as it is.
  AVFrame& yuv = converter_.convert(frame, codec->width, codec->height, codec->pix_fmt);
  yuv.pict_type = frame.pict_type;
  yuv.pts = frame_index_++;

  int rc = avcodec_send_frame(codec.get(), &yuv);
  // An encoder that needs the picture later keeps a reference of its own
  // (libx264 copies it); once ours goes, the track may write its next
  // picture into the same buffer.
  converter_.release();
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
    out = one_parameter_set_per_picture(out, last_sps_, last_pps_);
    buffer_pts = frame.pts;
  }
  return out;
}

}  // namespace live::webrtc
