#include "webrtc/video_track.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>

namespace live::webrtc {

void AVFrameDeleter::operator()(AVFrame* frame) const { av_frame_free(&frame); }

namespace {

// `align` 0: rows padded as SIMD code wants them.
AVFramePtr make_frame(AVPixelFormat format, int width, int height, int align) {
  AVFramePtr frame(av_frame_alloc());
  if (!frame) throw std::bad_alloc();
  frame->format = format;
  frame->width = width;
  frame->height = height;
  if (av_frame_get_buffer(frame.get(), align) < 0) throw std::bad_alloc();
  return frame;
}

}  // namespace

// Align 1: the rows contiguous.
AVFramePtr make_rgb24_frame(int width, int height) { return make_frame(AV_PIX_FMT_RGB24, width, height, 1); }

AVFramePtr make_i420_frame(int width, int height) { return make_frame(AV_PIX_FMT_YUV420P, width, height, 0); }

AVFramePtr make_i444_frame(int width, int height) { return make_frame(AV_PIX_FMT_YUV444P, width, height, 0); }

int frame_width(const AVFrame& frame) { return frame.width; }
int frame_height(const AVFrame& frame) { return frame.height; }
std::int64_t frame_pts(const AVFrame& frame) { return frame.pts; }

VideoTrackBase::VideoTrackBase() {
  static std::atomic<unsigned> counter{0};
  id_ = "screen-" + std::to_string(++counter);
}

std::chrono::nanoseconds pacing_delay(std::chrono::nanoseconds interval, VideoTrackBase::Clock::time_point capture_start,
                                      VideoTrackBase::Clock::time_point now) {
  auto delay = interval - (now - capture_start);
  return delay > std::chrono::nanoseconds::zero() ? delay : std::chrono::nanoseconds::zero();
}

asio::awaitable<FrameTiming> VideoTrackBase::next_timestamp() {
  auto t = now();
  if (!started_) {
    started_ = true;
    start_ = t;
  } else if (auto wait = pacing_delay(MIN_FRAME_SPACING, last_, t); wait.count() > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(asio::use_awaitable);
    t = now();
  }
  last_ = t;
  auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(t - start_).count();
  std::int64_t pts = elapsed * VIDEO_CLOCK_RATE / 1'000'000;
  if (pts <= last_pts_) pts = last_pts_ + 1;
  last_pts_ = pts;
  co_return FrameTiming{pts, VIDEO_CLOCK_RATE};
}

}  // namespace live::webrtc
