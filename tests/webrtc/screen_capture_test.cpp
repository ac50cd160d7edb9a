// The X11 capture facility against a real X server.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/screen_capture.h"
#include "tests/support/wait.h"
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
// with valid pixels or is refused; none runs on a released facility, and
// once refused, every later grab is refused too.
TEST(ScreenCapture, CloseRacingGrabs) {
  test_support::XvfbScreen screen(1280, 720);
  auto capture = live::platform::open_screen_capture();
  auto area = capture->monitors()[0];
  std::atomic<int> grabbed{0}, refused{0}, grabbed_after_refusal{0};
  std::thread grabber([&] {
    // Until the close has been seen a few times (grabs take well under a
    // millisecond, so a fixed count could end before the close comes).
    for (int i = 0; i < 1'000'000 && refused < 5; ++i) {
      try {
        capture->grab(area, [&](const BgraView& view) {
          volatile std::uint8_t last = view.data[static_cast<std::size_t>(view.stride) * (view.height - 1) + 4 * (view.width - 1)];
          (void)last;
        });
        ++grabbed;
        if (refused > 0) ++grabbed_after_refusal;
      } catch (const live::platform::CaptureError&) {
        ++refused;
      }
    }
  });
  test_support::wait_until([&] { return grabbed >= 20 || refused > 0; }, std::chrono::seconds(10),
                           std::chrono::milliseconds(1));
  capture->close();
  grabber.join();
  EXPECT_GE(grabbed.load(), 20);
  EXPECT_EQ(refused.load(), 5);
  EXPECT_EQ(grabbed_after_refusal.load(), 0);
}

bool becomes_changed(live::platform::ScreenCapture& capture, const MonitorRect& area) {
  // The server's report travels over the connection: wait for it.
  return test_support::wait_until([&] { return capture.changed_since_grab(area); }, std::chrono::seconds(2),
                                  std::chrono::milliseconds(5));
}

// What was drawn where since the last grab (X DAMAGE): on the root window
// and inside a window alike; a grab starts from "unchanged" again.
TEST(ScreenCapture, ChangedSinceGrabFollowsDrawing) {
  test_support::XvfbScreen screen(1280, 720);
  auto capture = live::platform::open_screen_capture();
  const MonitorRect whole{0, 0, 1280, 720}, left{0, 0, 640, 720}, right{640, 0, 640, 720};
  EXPECT_TRUE(capture->changed_since_grab(whole)) << "nothing grabbed yet";
  auto grab = [&](const MonitorRect& area) { capture->grab(area, [](const BgraView&) {}); };
  grab(whole);
  EXPECT_FALSE(capture->changed_since_grab(whole));

  // A window of our own, on the right half.
  Display* display = XOpenDisplay(screen.display().c_str());
  ASSERT_NE(display, nullptr);
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 900, 100, 200, 200, 0, 0, 0x000000);
  XMapWindow(display, window);
  XSync(display, False);
  ASSERT_TRUE(becomes_changed(*capture, right)) << "mapping a window draws it";
  EXPECT_FALSE(capture->changed_since_grab(left));
  GC gc = XCreateGC(display, window, 0, nullptr);

  struct Row {
    const char* what;
    std::function<void()> draw;
    bool left, right;
  };
  const Row rows[] = {
      {"a rectangle on the left", [&] { screen.fill(100, 100, 50, 50, 0xFF0000); }, true, false},
      {"a rectangle across the middle", [&] { screen.fill(600, 300, 100, 50, 0x00FF00); }, true, true},
      {"drawing inside the window",
       [&] {
         XSetForeground(display, gc, 0x0000FF);
         XFillRectangle(display, window, gc, 10, 10, 20, 20);
         XSync(display, False);
       },
       false, true},
  };
  for (const auto& row : rows) {
    grab(whole);
    EXPECT_FALSE(capture->changed_since_grab(whole)) << row.what;
    row.draw();
    ASSERT_TRUE(becomes_changed(*capture, whole)) << row.what;
    EXPECT_EQ(capture->changed_since_grab(left), row.left) << row.what;
    EXPECT_EQ(capture->changed_since_grab(right), row.right) << row.what;
    // Asking does not forget: only a grab does.
    EXPECT_TRUE(capture->changed_since_grab(whole)) << row.what;
  }
  XFreeGC(display, gc);
  XCloseDisplay(display);
}

// A server without DAMAGE: every area counts as changed, grabs work as ever.
TEST(ScreenCapture, WithoutDamageEveryAreaCountsAsChanged) {
  test_support::XvfbScreen screen(640, 480, "-extension DAMAGE");
  auto capture = live::platform::open_screen_capture();
  const auto area = capture->monitors()[0];
  capture->grab(area, [](const BgraView&) {});
  EXPECT_TRUE(capture->changed_since_grab(area));
  capture->close();
  EXPECT_TRUE(capture->changed_since_grab(area)) << "a closed facility cannot tell";
}

}  // namespace
