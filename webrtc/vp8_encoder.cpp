#include "webrtc/vp8_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <stdexcept>

namespace live::webrtc {

Vp8Encoder::~Vp8Encoder() {
  sws_freeContext(scaler_);
  av_frame_free(&yuv_);
}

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
  scaler_ = sws_getCachedContext(scaler_, width, height, AV_PIX_FMT_RGB24, width, height, AV_PIX_FMT_YUV420P, SWS_POINT,
                                 nullptr, nullptr, nullptr);
  if (!yuv_ || yuv_->width != width || yuv_->height != height) {
    av_frame_free(&yuv_);
    yuv_ = av_frame_alloc();
    yuv_->format = AV_PIX_FMT_YUV420P;
    yuv_->width = width;
    yuv_->height = height;
    if (av_frame_get_buffer(yuv_, 0) < 0) throw std::bad_alloc();
  }
  if (av_frame_make_writable(yuv_) < 0) throw std::bad_alloc();
  sws_scale(scaler_, frame.data, frame.linesize, 0, height, yuv_->data, yuv_->linesize);
  yuv_->pict_type = force_keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  yuv_->pts = frame_index_++;
  if (avcodec_send_frame(codec_.get(), yuv_) < 0) throw std::runtime_error("VP8 encoding failed");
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
