// The X11 capture facility against a real X server.
#include <gtest/gtest.h>

#include <thread>

#include "platform/screen_capture.h"
#include "tests/webrtc/xvfb_screen.h"

using live::platform::BgraView;
using live::platform::MonitorRect;

namespace {

TEST(ScreenCapture, ListsTheScreenAndGrabsItsPixelsAsBgra) {
  test_support::XvfbScreen screen(1920, 1080);
  screen.paint(0x336699, 0xFF8000);
  auto capture = live::platform::open_screen_capture();
  auto monitors = capture->monitors();
  ASSERT_GE(monitors.size(), 2u);
  EXPECT_EQ(monitors[0], (MonitorRect{0, 0, 1920, 1080}));
  EXPECT_EQ(monitors[1], (MonitorRect{0, 0, 1920, 1080}));

  int width = 0, height = 0;
  std::uint8_t left[4] = {}, right[4] = {};
  capture->grab(monitors[1], [&](const BgraView& view) {
    width = view.width;
    height = view.height;
    std::copy_n(view.data + 500 * view.stride + 100 * 4, 4, left);
    std::copy_n(view.data + 500 * view.stride + 1800 * 4, 4, right);
  });
  EXPECT_EQ(width, 1920);
  EXPECT_EQ(height, 1080);
  EXPECT_EQ(left[0], 0x99);  // blue
  EXPECT_EQ(left[1], 0x66);  // green
  EXPECT_EQ(left[2], 0x33);  // red
  EXPECT_EQ(right[0], 0x00);
  EXPECT_EQ(right[1], 0x80);
  EXPECT_EQ(right[2], 0xFF);

  // A part of the screen.
  capture->grab({1000, 10, 40, 30}, [&](const BgraView& view) {
    EXPECT_EQ(view.width, 40);
    EXPECT_EQ(view.height, 30);
    EXPECT_EQ(view.data[2], 0xFF);
  });
}

TEST(ScreenCapture, WithoutSharedMemoryTheFallbackGrabsTheSame) {
  test_support::XvfbScreen screen(800, 600, "-extension MIT-SHM");
  screen.paint(0x102030, 0x102030);
  auto capture = live::platform::open_screen_capture();
  std::uint8_t px[4] = {};
  capture->grab(capture->monitors()[0], [&](const BgraView& view) { std::copy_n(view.data, 4, px); });
  EXPECT_EQ(px[0], 0x30);
  EXPECT_EQ(px[2], 0x10);
}

TEST(ScreenCapture, ClosedFacilityRefusesGrabsAndClosingTwiceIsHarmless) {
  test_support::XvfbScreen screen(640, 480);
  auto capture = live::platform::open_screen_capture();
  auto area = capture->monitors()[0];
  capture->close();
  EXPECT_THROW(capture->grab(area, [](const BgraView&) {}), live::platform::CaptureError);
  EXPECT_NO_THROW(capture->close());
}

// Closing from another thread while grabs run: each grab either completes
// with valid pixels or is refused; none runs on a released facility.
TEST(ScreenCapture, CloseRacingGrabs) {
  test_support::XvfbScreen screen(1280, 720);
  auto capture = live::platform::open_screen_capture();
  auto area = capture->monitors()[0];
  std::atomic<int> grabbed{0}, refused{0};
  std::thread grabber([&] {
    for (int i = 0; i < 200; ++i) {
      try {
        capture->grab(area, [&](const BgraView& view) {
          volatile std::uint8_t last = view.data[static_cast<std::size_t>(view.stride) * (view.height - 1) + 4 * (view.width - 1)];
          (void)last;
        });
        ++grabbed;
      } catch (const live::platform::CaptureError&) {
        ++refused;
      }
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  capture->close();
  grabber.join();
  EXPECT_EQ(grabbed + refused, 200);
  EXPECT_GT(refused.load(), 0);
}

}  // namespace
