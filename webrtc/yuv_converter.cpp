#include "webrtc/yuv_converter.h"

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

#include <new>
#include <stdexcept>

namespace live::webrtc {

void BgraToI420::convert(const std::uint8_t* bgra, int stride, int width, int height, AVFrame& out) {
  if (out.format != AV_PIX_FMT_YUV420P && out.format != AV_PIX_FMT_YUV444P) {
    throw std::invalid_argument("BgraToI420 writes yuv420p and yuv444p frames only");
  }
  // libyuv names formats by 32-bit words on a little-endian machine: its
  // "ARGB" is the B, G, R, A byte order X11 gives.
  const std::uint8_t* source = bgra;
  int source_stride = stride;
  if (out.width != width || out.height != height) {
    const int scaled_stride = out.width * 4;
    scaled_.resize(static_cast<std::size_t>(scaled_stride) * out.height);
    if (libyuv::ARGBScale(bgra, stride, width, height, scaled_.data(), scaled_stride, out.width, out.height,
                          libyuv::kFilterBilinear) != 0) {
      throw std::runtime_error("cannot scale the screen picture");
    }
    source = scaled_.data();
    source_stride = scaled_stride;
  }
  const auto to = out.format == AV_PIX_FMT_YUV444P ? libyuv::ARGBToI444 : libyuv::ARGBToI420;
  if (to(source, source_stride, out.data[0], out.linesize[0], out.data[1], out.linesize[1], out.data[2],
         out.linesize[2], out.width, out.height) != 0) {
    throw std::runtime_error("cannot convert the screen picture to YUV");
  }
}

YuvConverter::~YuvConverter() {
  sws_freeContext(scaler_);
  av_frame_free(&converted_);
  av_frame_free(&view_);
}

void YuvConverter::release() {
  if (view_) av_frame_unref(view_);
}

AVFrame& YuvConverter::convert(const AVFrame& picture, int width, int height, int format) {
  release();
  const AVPixelFormat wanted = format == 0 ? AV_PIX_FMT_YUV420P : static_cast<AVPixelFormat>(format);
  if (picture.format == wanted) {
    // Planar YUV keeps its top-left corner where it was when the size
    // shrinks: the same planes and strides with smaller size fields are the
    // crop.
    if (!view_ && !(view_ = av_frame_alloc())) throw std::bad_alloc();
    if (av_frame_ref(view_, &picture) < 0) throw std::bad_alloc();
    view_->width = width;
    view_->height = height;
    return *view_;
  }
  // Same size in and out: only the colour conversion runs, on its fast path.
  scaler_ = sws_getCachedContext(scaler_, width, height, static_cast<AVPixelFormat>(picture.format), width, height,
                                 wanted, SWS_POINT, nullptr, nullptr, nullptr);
  if (!scaler_) throw std::runtime_error("cannot convert the picture to planar YUV");
  if (!converted_ || converted_->width != width || converted_->height != height || converted_->format != wanted) {
    av_frame_free(&converted_);
    converted_ = av_frame_alloc();
    if (!converted_) throw std::bad_alloc();
    converted_->format = wanted;
    converted_->width = width;
    converted_->height = height;
    if (av_frame_get_buffer(converted_, 0) < 0) throw std::bad_alloc();
  }
  if (av_frame_make_writable(converted_) < 0) throw std::bad_alloc();
  sws_scale(scaler_, picture.data, picture.linesize, 0, height, converted_->data, converted_->linesize);
  return *converted_;
}

}  // namespace live::webrtc
