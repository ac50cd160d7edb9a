#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "tests/webrtc/xvfb_screen.h"
#include "webrtc/screen_video_track.h"

using live::Json;
using live::platform::BgraView;
using live::platform::MonitorRect;
using live::webrtc::AVFramePtr;
using live::webrtc::ScreenVideoTrack;
using namespace std::chrono_literals;

namespace {

// A capture of a painted area, counting its grabs.
class FakeCapture : public live::platform::ScreenCapture {
 public:
  explicit FakeCapture(std::vector<MonitorRect> list) : list_(std::move(list)) {}
  std::vector<MonitorRect> monitors() override { return list_; }
  void grab(const MonitorRect& area, const std::function<void(const BgraView&)>& use) override {
    ++grabs;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(area.width) * area.height * 4, 0x40);
    use({pixels.data(), area.width, area.height, area.width * 4});
  }
  void close() override { ++closes; }
  int grabs = 0, closes = 0;

 private:
  std::vector<MonitorRect> list_;
};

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
    ScreenVideoTrack track(r.max_width, r.fps, std::make_shared<FakeCapture>(std::vector<MonitorRect>{{0, 0, 800, 600}}));
    EXPECT_EQ(track.max_width, r.out_width) << r.max_width.dump();
    EXPECT_EQ(track.fps, r.out_fps) << r.fps.dump();
    EXPECT_STREQ(track.kind(), "video");
  }
  auto capture = std::make_shared<FakeCapture>(std::vector<MonitorRect>{{0, 0, 800, 600}});
  EXPECT_THROW(ScreenVideoTrack(Json("wide"), 20, capture), std::invalid_argument);
  EXPECT_THROW(ScreenVideoTrack(1280, Json("12.5"), capture), std::invalid_argument);
  EXPECT_THROW(ScreenVideoTrack(1280, Json(nullptr), capture), std::invalid_argument);
}

TEST(ScreenVideoTrack, MonitorChoice) {
  ScreenVideoTrack single(1280, 20, std::make_shared<FakeCapture>(std::vector<MonitorRect>{{0, 0, 800, 600}}));
  EXPECT_EQ(single._monitor, (MonitorRect{0, 0, 800, 600}));
  ScreenVideoTrack several(1280, 20, std::make_shared<FakeCapture>(std::vector<MonitorRect>{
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
  auto capture = std::make_shared<FakeCapture>(std::vector<MonitorRect>{{0, 0, 640, 480}});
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

TEST(ScreenVideoTrack, RecvAfterCloseEndsWithoutGrabbing) {
  auto capture = std::make_shared<FakeCapture>(std::vector<MonitorRect>{{0, 0, 640, 480}});
  ScreenVideoTrack track(1280, 20, capture);
  track.close();
  asio::io_context loop;
  EXPECT_THROW(receive(track, loop), live::webrtc::TrackEnded);
  EXPECT_EQ(capture->grabs, 0);
  EXPECT_GE(capture->closes, 1);
  track.close();  // a second close is harmless
}

TEST(ScreenVideoTrack, RealScreenFramesAreRgbAndScaled) {
  test_support::XvfbScreen screen(1366, 768);
  screen.paint(0x204080, 0xF0C010);
  ScreenVideoTrack track(1280, 20);
  asio::io_context loop;
  auto frame = receive(track, loop);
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

}  // namespace
