#include "webrtc/vp8_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <cmath>
#include <stdexcept>

namespace live::webrtc {

EncodedFrame Vp8Encoder::_encode_frame(AVFrame& frame, bool force_keyframe) {
  const int width = frame.width & ~1, height = frame.height & ~1;
  const bool drifted = codec_ && std::fabs(static_cast<double>(target_bitrate - codec_->bit_rate)) /
                                         std::max<double>(1, static_cast<double>(codec_->bit_rate)) > 0.1;
  if (!codec_ || codec_->width != width || codec_->height != height || drifted) {
    const AVCodec* vpx = avcodec_find_encoder_by_name("libvpx");
    if (!vpx) throw EncoderUnavailable("VP8 encoder unavailable: libvpx missing");
    CodecContextPtr context(avcodec_alloc_context3(vpx));
    context->width = width;
    context->height = height;
    context->bit_rate = target_bitrate;
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    context->time_base = AVRational{1, 30};
    context->framerate = AVRational{30, 1};
    AVDictionary* options = nullptr;
    av_dict_set(&options, "deadline", "realtime", 0);
    av_dict_set(&options, "cpu-used", "8", 0);
    av_dict_set(&options, "lag-in-frames", "0", 0);
    int rc = avcodec_open2(context.get(), vpx, &options);
    av_dict_free(&options);
    if (rc < 0) throw EncoderUnavailable("VP8 encoder unavailable");
    codec_ = std::move(context);
  }
  AVFrame& yuv = converter_.convert(frame, width, height);
  yuv.pict_type = force_keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  yuv.pts = frame_index_++;
  if (avcodec_send_frame(codec_.get(), &yuv) < 0) throw std::runtime_error("VP8 encoding failed");
  EncodedFrame out;
  AVPacket* packet = av_packet_alloc();
  while (avcodec_receive_packet(codec_.get(), packet) == 0) {
    out.nal_units.emplace_back(out.data.size(), static_cast<std::size_t>(packet->size));
    out.data.insert(out.data.end(), packet->data, packet->data + packet->size);
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  return out;
}

}  // namespace live::webrtc
