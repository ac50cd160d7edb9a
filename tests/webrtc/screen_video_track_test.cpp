#include <gtest/gtest.h>

#include <chrono>

extern "C" {
#include <libavutil/frame.h>
}

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <future>

#include "tests/webrtc/session_fakes.h"
#include "tests/webrtc/xvfb_screen.h"
#include "webrtc/frame_budget.h"
#include "webrtc/screen_video_track.h"

using live::Json;
using live::platform::BgraView;
using live::platform::MonitorRect;
using live::webrtc::AVFramePtr;
using live::webrtc::ScreenVideoTrack;
using test_support::CountingCapture;
using test_support::StillScreen;
using namespace std::chrono_literals;

namespace {

// BT.601 limited range, what libyuv's ARGBToI420 and the decoders use.
struct Yuv {
  double y, u, v;
};
Yuv bt601(std::uint32_t rgb) {
  const double r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
  return {16 + (65.738 * r + 129.057 * g + 25.064 * b) / 256, 128 + (-37.945 * r - 74.494 * g + 112.439 * b) / 256,
          128 + (112.439 * r - 94.154 * g - 18.285 * b) / 256};
}

// The smallest and largest sample of a plane's w x h area.
std::pair<int, int> plane_range(const AVFrame& frame, int plane, int w, int h) {
  int low = 255, high = 0;
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* row = frame.data[plane] + static_cast<std::ptrdiff_t>(y) * frame.linesize[plane];
    for (int x = 0; x < w; ++x) {
      low = std::min<int>(low, row[x]);
      high = std::max<int>(high, row[x]);
    }
  }
  return {low, high};
}

int luma_at(const AVFrame& frame, int x, int y) { return frame.data[0][y * frame.linesize[0] + x]; }
int u_at(const AVFrame& frame, int x, int y) { return frame.data[1][(y / 2) * frame.linesize[1] + x / 2]; }
int v_at(const AVFrame& frame, int x, int y) { return frame.data[2][(y / 2) * frame.linesize[2] + x / 2]; }

AVFramePtr receive(ScreenVideoTrack& track, asio::io_context& loop) {
  auto future = asio::co_spawn(loop, track.recv(), asio::use_future);
  loop.restart();
  loop.run();
  return future.get();
}

TEST(ScreenVideoTrack, SentSizes) {
  struct Row {
    int w, h, max_width, out_w, out_h;
  };
  const Row rows[] = {{1920, 1080, 1280, 1280, 720}, {1366, 768, 1280, 1280, 719}, {1280, 1024, 1280, 1280, 1024},
                      {1080, 1920, 1280, 1080, 1920}, {2560, 1, 1280, 1280, 2},     {3840, 2160, 1920, 1920, 1080}};
  for (const auto& r : rows) {
    EXPECT_EQ(live::webrtc::scaled_frame_size(r.w, r.h, r.max_width), (live::webrtc::FrameSize{r.out_w, r.out_h}))
        << r.w << "x" << r.h;
  }
}

TEST(ScreenVideoTrack, WidthAndRateConversions) {
  struct Row {
    Json max_width, fps;
    int out_width, out_fps;
  };
  const Row rows[] = {{100, 20, 640, 20},       {1280.9, 0, 1280, 5},   {4000, 60, 4000, 30},
                      {"1500", 12.7, 1500, 12}, {" 800 ", "15", 800, 15}, {1280, -3, 1280, 5}};
  for (const auto& r : rows) {
    ScreenVideoTrack track(r.max_width, r.fps, std::make_shared<StillScreen>(std::vector<MonitorRect>{{0, 0, 800, 600}}));
    EXPECT_EQ(track.max_width, r.out_width) << r.max_width.dump();
    EXPECT_EQ(track.fps, r.out_fps) << r.fps.dump();
    EXPECT_STREQ(track.kind(), "video");
  }
  auto capture = std::make_shared<StillScreen>(std::vector<MonitorRect>{{0, 0, 800, 600}});
  EXPECT_THROW(ScreenVideoTrack(Json("wide"), 20, capture), std::invalid_argument);
  EXPECT_THROW(ScreenVideoTrack(1280, Json("12.5"), capture), std::invalid_argument);
  EXPECT_THROW(ScreenVideoTrack(1280, Json(nullptr), capture), std::invalid_argument);
}

// What a bit rate buys a 1920 x 1080 screen sent at 20 fps at most: frames
// go first, the size only below five frames a second at full size, and a
// larger size comes back only with room to spare.
TEST(FrameBudget, FramesFirstThenSizeWithRoomToStepBackUp) {
  using live::webrtc::FrameBudget;
  struct Row {
    std::int64_t bps;
    int current_width;
    FrameBudget budget;
  };
  const Row rows[] = {
      {8'000'000, 1920, {20, 1920}},  // more than the level's frames need
      {4'000'000, 1920, {20, 1920}},
      {1'000'000, 1920, {9, 1920}},   // fewer frames, still full size
      {550'000, 1920, {5, 1920}},     // the fewest frames at full size
      {500'000, 1920, {6, 1600}},     // below that: the next width
      {300'000, 1920, {6, 1280}},
      {150'000, 1920, {5, 960}},
      {100'000, 1920, {5, 960}},      // nothing fits: the smallest, the fewest
      {400'000, 1280, {8, 1280}},     // 1600 needs 360 kbit/s, but not with room
      {460'000, 1280, {6, 1600}},     // now with room
      {2'000'000, 960, {19, 1920}},   // straight back to full size
  };
  for (const auto& r : rows) {
    EXPECT_EQ(live::webrtc::frame_budget(r.bps, 1920, 1080, 20, r.current_width), r.budget)
        << r.bps << " bit/s from " << r.current_width << " px";
  }
  // A level slower than the floor keeps its own rate.
  EXPECT_EQ(live::webrtc::frame_budget(100'000, 1280, 720, 3, 1280), (FrameBudget{3, 960}));
  // A screen narrower than a step has only the steps below it.
  EXPECT_EQ(live::webrtc::frame_budget(200'000, 1280, 720, 20, 1280), (FrameBudget{7, 960}));
}

// The track follows the budget: fewer frames a second, then a smaller
// picture, and back to the screen's own size when the rate recovers (a
// size it never scales up past its max_width).
TEST(ScreenVideoTrack, FollowsWhatTheRateBuys) {
  auto screen = std::make_shared<test_support::StillScreen>(
      std::vector<live::platform::MonitorRect>{{0, 0, 1920, 1080}});
  live::webrtc::ScreenVideoTrack track(7680, 20, screen);
  EXPECT_EQ(track.sent_fps(), 20);
  EXPECT_EQ(track.capture_frame()->width, 1920);  // the screen's own size by default
  track.adapt_to_rate(1'000'000);
  EXPECT_EQ(track.sent_fps(), 9);
  EXPECT_EQ(track.capture_frame()->width, 1920);
  track.adapt_to_rate(300'000);
  EXPECT_EQ(track.sent_fps(), 6);
  EXPECT_EQ(track.capture_frame()->width, 1280);
  track.adapt_to_rate(4'000'000);
  EXPECT_EQ(track.sent_fps(), 20);
  EXPECT_EQ(track.capture_frame()->width, 1920);

  live::webrtc::ScreenVideoTrack narrow(1280, 20, screen);
  narrow.adapt_to_rate(4'000'000);
  EXPECT_EQ(narrow.capture_frame()->width, 1280);  // the caller's bound holds
}

TEST(ScreenVideoTrack, MonitorChoice) {
  ScreenVideoTrack single(1280, 20, std::make_shared<StillScreen>(std::vector<MonitorRect>{{0, 0, 800, 600}}));
  EXPECT_EQ(single._monitor, (MonitorRect{0, 0, 800, 600}));
  ScreenVideoTrack several(1280, 20, std::make_shared<StillScreen>(std::vector<MonitorRect>{
                                         {0, 0, 3200, 1080}, {1280, 0, 1920, 1080}, {0, 0, 1280, 1024}}));
  EXPECT_EQ(several._monitor, (MonitorRect{1280, 0, 1920, 1080}));  // the primary
}

TEST(ScreenVideoTrack, PacingRule) {
  using Clock = live::webrtc::VideoTrackBase::Clock;
  const Clock::time_point start{};
  EXPECT_EQ(live::webrtc::pacing_delay(50ms, start, start + 10ms), 40ms);
  EXPECT_EQ(live::webrtc::pacing_delay(50ms, start, start + 50ms), 0ms);
  EXPECT_EQ(live::webrtc::pacing_delay(50ms, start, start + 80ms), 0ms);  // a slow capture goes out at once
}

TEST(ScreenVideoTrack, TimestampsOnTheMediaClockWithAFakeClock) {
  auto capture = std::make_shared<StillScreen>(std::vector<MonitorRect>{{0, 0, 640, 480}});
  ScreenVideoTrack track(1280, 30, capture);
  live::webrtc::VideoTrackBase::Clock::time_point t{};
  track.now = [&] { return t += 40ms; };  // each reading moves the clock on
  asio::io_context loop;
  std::vector<std::int64_t> pts;
  for (int i = 0; i < 3; ++i) {
    auto frame = receive(track, loop);
    pts.push_back(frame->pts);
    EXPECT_EQ(frame->time_base.num, 1);
    EXPECT_EQ(frame->time_base.den, 90000);
  }
  EXPECT_EQ(pts[0], 0);
  EXPECT_GT(pts[1], pts[0]);
  EXPECT_GT(pts[2], pts[1]);
}

// The frame interval is kept by waiting before the capture, not by
// holding a captured frame: a frame asked for early waits for its slot and
// is grabbed then, so it leaves as fresh as it can be.
TEST(ScreenVideoTrack, WaitsForTheSlotThenCaptures) {
  auto capture = std::make_shared<StillScreen>(std::vector<MonitorRect>{{0, 0, 64, 48}});
  ScreenVideoTrack track(1280, 5, capture);  // a 200 ms slot
  asio::io_context loop;
  receive(track, loop);
  track.request_frame();  // a change to send, at once if the slot allows
  receive(track, loop);
  const auto returned = std::chrono::steady_clock::now();
  ASSERT_EQ(capture->grabbed_at.size(), 2u);
  // The slot is kept between the grabs...
  EXPECT_GE(capture->grabbed_at[1] - capture->grabbed_at[0], 200ms);
  // ...and the second frame was not held for a slot after its grab. This
  // bound is the behaviour itself: a hold would add the whole 200 ms slot,
  // while between the grab and the return there is only a 64 x 48
  // conversion. It is the slot, not a speed target.
  EXPECT_LT(returned - capture->grabbed_at[1], 200ms);
}

TEST(ScreenVideoTrack, RecvAfterCloseEndsWithoutGrabbing) {
  auto capture = std::make_shared<StillScreen>(std::vector<MonitorRect>{{0, 0, 640, 480}});
  ScreenVideoTrack track(1280, 20, capture);
  track.close();
  asio::io_context loop;
  EXPECT_THROW(receive(track, loop), live::webrtc::TrackEnded);
  EXPECT_EQ(capture->grabs.load(), 0);
  EXPECT_GE(capture->closes.load(), 1);
  track.close();  // a second close is harmless
}

// Frames are I420 of the sent size, converted straight from the grabbed
// pixels: every sample of every plane (chroma rounded up for odd sizes)
// holds the colour's Y, U and V, scaled or not.
TEST(ScreenVideoTrack, FramesAreI420OfTheSentSizeInTheGrabbedColour) {
  struct Size {
    int w, h, max_width;
  };
  const Size sizes[] = {{1920, 1080, 1280}, {1366, 768, 1280}, {1280, 1024, 1280}, {1080, 1920, 1280},
                        {1200, 1920, 640},  {2560, 1, 1280},   {1, 50, 1280},     {641, 3, 640}};
  const std::uint32_t colours[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF, 0x000000, 0x808080, 0x204080};
  for (const auto& size : sizes) {
    for (std::uint32_t colour : colours) {
      ScreenVideoTrack track(size.max_width, 20,
                             std::make_shared<StillScreen>(std::vector<MonitorRect>{{0, 0, size.w, size.h}}, colour));
      auto frame = track.capture_frame();
      const auto sent = live::webrtc::scaled_frame_size(size.w, size.h, track.max_width);
      const std::string what = std::to_string(size.w) + "x" + std::to_string(size.h) + " colour " + std::to_string(colour);
      ASSERT_EQ(frame->format, AV_PIX_FMT_YUV420P) << what;
      ASSERT_EQ(frame->width, sent.width) << what;
      ASSERT_EQ(frame->height, sent.height) << what;
      const Yuv expected = bt601(colour);
      const int cw = (sent.width + 1) / 2, ch = (sent.height + 1) / 2;
      const double wanted[] = {expected.y, expected.u, expected.v};
      const int widths[] = {sent.width, cw, cw}, heights[] = {sent.height, ch, ch};
      // libyuv's bilinear filter works in 1/128 steps and takes up to 2 of
      // 255 off a level (full white comes out 253): one more for scaled luma.
      const double tolerance[] = {sent.width == size.w ? 2.0 : 3.0, 2, 2};
      for (int plane = 0; plane < 3; ++plane) {
        ASSERT_GE(frame->linesize[plane], widths[plane]) << what;
        const auto [low, high] = plane_range(*frame, plane, widths[plane], heights[plane]);
        EXPECT_NEAR(low, wanted[plane], tolerance[plane]) << what << " plane " << plane;
        EXPECT_NEAR(high, wanted[plane], tolerance[plane]) << what << " plane " << plane;
      }
    }
  }
  // The frames handed out share the track's picture; it is written again
  // only once they are gone.
  ScreenVideoTrack track(1280, 20, std::make_shared<StillScreen>(std::vector<MonitorRect>{{0, 0, 640, 360}}));
  auto first = track.capture_frame();
  auto second = track.capture_frame();
  EXPECT_NE(second->data[0], first->data[0]) << "a held picture must not be overwritten";
  const std::uint8_t* latest = second->data[0];
  first.reset();
  second.reset();
  EXPECT_EQ(track.capture_frame()->data[0], latest) << "a picture nobody holds is written again, not reallocated";
}

TEST(ScreenVideoTrack, RealScreenFramesAreI420AndScaled) {
  test_support::XvfbScreen screen(1366, 768);
  screen.paint(0x204080, 0xF0C010);
  ScreenVideoTrack track(1280, 20);
  asio::io_context loop;
  auto frame = receive(track, loop);
  ASSERT_EQ(frame->format, AV_PIX_FMT_YUV420P);
  EXPECT_EQ(frame->width, 1280);
  EXPECT_EQ(frame->height, 719);
  const Yuv left = bt601(0x204080), right = bt601(0xF0C010);
  EXPECT_NEAR(luma_at(*frame, 100, 300), left.y, 2);
  EXPECT_NEAR(u_at(*frame, 100, 300), left.u, 2);
  EXPECT_NEAR(v_at(*frame, 100, 300), left.v, 2);
  EXPECT_NEAR(luma_at(*frame, 1200, 300), right.y, 2);
  EXPECT_NEAR(u_at(*frame, 1200, 300), right.u, 2);
  EXPECT_NEAR(v_at(*frame, 1200, 300), right.v, 2);
  // The last row (719 is odd: its chroma row is shared with no other).
  EXPECT_NEAR(luma_at(*frame, 1200, 718), right.y, 2);
  EXPECT_NEAR(u_at(*frame, 1200, 718), right.u, 2);
}

// The RGB helper (not the encode path) gives the same grab as packed rgb24.
TEST(ScreenVideoTrack, RealScreenAsRgb24) {
  test_support::XvfbScreen screen(1366, 768);
  screen.paint(0x204080, 0xF0C010);
  ScreenVideoTrack track(1280, 20);
  auto frame = track.capture_rgb24_frame();
  ASSERT_EQ(frame->format, AV_PIX_FMT_RGB24);
  EXPECT_EQ(frame->width, 1280);
  EXPECT_EQ(frame->height, 719);
  EXPECT_EQ(frame->linesize[0], 1280 * 3);  // contiguous rows
  const std::uint8_t* left = frame->data[0] + 300 * frame->linesize[0] + 100 * 3;
  const std::uint8_t* right = frame->data[0] + 300 * frame->linesize[0] + 1200 * 3;
  EXPECT_EQ(left[0], 0x20);
  EXPECT_EQ(left[1], 0x40);
  EXPECT_EQ(left[2], 0x80);
  EXPECT_EQ(right[0], 0xF0);
  EXPECT_EQ(right[1], 0xC0);
  EXPECT_EQ(right[2], 0x10);
}

// A still X screen (Xvfb) is not grabbed: the track sends its last picture
// at every slot for the top-off after a change, then about once a second; a
// change goes out in the next frame, and so
// does a fresh grab when a frame is asked for (request_frame), which also
// wakes a recv that waits for something to send.
TEST(ScreenVideoTrack, StillScreenIsRepeatedNotGrabbed) {
  test_support::XvfbScreen screen(1280, 720);
  screen.paint(0x204080, 0x204080);
  auto capture = std::make_shared<CountingCapture>();
  ScreenVideoTrack track(1280, 20, capture);
  asio::io_context loop;
  const Yuv before = bt601(0x204080), after = bt601(0xF0C010);
  auto first = receive(track, loop);
  EXPECT_EQ(capture->grabs(), 1);
  EXPECT_NEAR(luma_at(*first, 640, 100), before.y, 2);

  std::vector<std::int64_t> pts{first->pts};
  const auto still_until = std::chrono::steady_clock::now() + 2500ms;
  while (std::chrono::steady_clock::now() < still_until) {
    auto repeat = receive(track, loop);
    EXPECT_GT(repeat->pts, pts.back());
    EXPECT_NEAR(luma_at(*repeat, 640, 100), before.y, 2);
    pts.push_back(repeat->pts);
  }
  EXPECT_EQ(capture->grabs(), 1) << "a still screen is not grabbed";
  // The fresh first picture, repeated at every slot for the top-off (half a
  // second: ten slots at 20 fps), then about one repeat a second.
  const std::size_t top_offs = ScreenVideoTrack::TOP_OFF.count() * 20 / 1000;
  ASSERT_GE(pts.size(), top_offs + 3);
  EXPECT_LE(pts.size(), top_offs + 4) << "2.5 s of a still screen at 20 fps gave " << pts.size() << " frames";
  for (std::size_t i = 1; i <= top_offs; ++i) {
    EXPECT_LT(pts[i] - pts[i - 1], 90000 / 4) << "top-off repeat " << i << " comes a slot after the last frame";
  }
  // Later repeats are REPEAT_INTERVAL apart on the media clock.
  for (std::size_t i = top_offs + 1; i < pts.size(); ++i) EXPECT_GE(pts[i] - pts[i - 1], 90000 * 9 / 10);

  screen.paint(0xF0C010, 0xF0C010);
  auto changed = receive(track, loop);
  EXPECT_EQ(capture->grabs(), 2);
  EXPECT_NEAR(luma_at(*changed, 640, 100), after.y, 2) << "the next frame after a change shows it";
  std::int64_t last = changed->pts;
  for (std::size_t i = 0; i < top_offs; ++i) {
    auto top_off = receive(track, loop);
    EXPECT_EQ(capture->grabs(), 2) << "a top-off repeats the picture, it is not grabbed";
    EXPECT_LT(top_off->pts - last, 90000 / 4);
    EXPECT_NEAR(luma_at(*top_off, 640, 100), after.y, 2);
    last = top_off->pts;
  }

  // A recv waiting on a still screen, woken by a request: a fresh grab.
  auto future = asio::co_spawn(loop, track.recv(), asio::use_future);
  loop.restart();
  loop.run_for(300ms);
  ASSERT_EQ(future.wait_for(0s), std::future_status::timeout) << "nothing to send yet";
  asio::post(loop, [&] { track.request_frame(); });
  loop.run_for(2s);
  ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
  auto asked = future.get();
  EXPECT_EQ(capture->grabs(), 3) << "a frame asked for is a fresh grab, not a repeat";
  EXPECT_NEAR(luma_at(*asked, 640, 100), after.y, 2);
}

}  // namespace
