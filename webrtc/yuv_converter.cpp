#include "webrtc/yuv_converter.h"

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <new>
#include <stdexcept>

namespace live::webrtc {

YuvConverter::~YuvConverter() {
  sws_freeContext(scaler_);
  av_frame_free(&yuv_);
}

AVFrame& YuvConverter::convert(const AVFrame& rgb, int width, int height) {
  // Same size in and out: only the colour conversion runs, on its fast path.
  scaler_ = sws_getCachedContext(scaler_, width, height, AV_PIX_FMT_RGB24, width, height, AV_PIX_FMT_YUV420P,
                                 SWS_POINT, nullptr, nullptr, nullptr);
  if (!scaler_) throw std::runtime_error("cannot convert rgb24 to yuv420p");
  if (!yuv_ || yuv_->width != width || yuv_->height != height) {
    av_frame_free(&yuv_);
    yuv_ = av_frame_alloc();
    if (!yuv_) throw std::bad_alloc();
    yuv_->format = AV_PIX_FMT_YUV420P;
    yuv_->width = width;
    yuv_->height = height;
    if (av_frame_get_buffer(yuv_, 0) < 0) throw std::bad_alloc();
  }
  if (av_frame_make_writable(yuv_) < 0) throw std::bad_alloc();
  sws_scale(scaler_, rgb.data, rgb.linesize, 0, height, yuv_->data, yuv_->linesize);
  return *yuv_;
}

}  // namespace live::webrtc
