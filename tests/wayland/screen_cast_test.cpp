// The Wayland screen capture against a real desktop: sway (headless), the
// ScreenCast portal with its wlroots backend, PipeWire. Runs inside the lab
// (tests/wayland/lab.sh run -- ...), whose background colour is known.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/desktop_session.h"
#include "platform/input_injector.h"
#include "platform/screen_capture.h"

namespace {

using live::platform::BgraView;
using live::platform::CaptureError;
using live::platform::MonitorRect;
using live::platform::ScreenCapture;

struct Pixel {
  int b, g, r;
  bool operator==(const Pixel&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Pixel& p) {
  return out << "(b " << p.b << ", g " << p.g << ", r " << p.r << ")";
}

int run(const std::string& command) { return std::system(command.c_str()); }

// The compositor repaints the cursor where it moves: the wake the detector
// gives, through the virtual pointer of its input injector. One pointer for
// the whole run (a pointer device that comes and goes loses its first events).
void wake_by_cursor() {
  static auto injector = live::platform::open_wlroots_input_injector();
  injector->nudge_pointer();
}

void set_background(const char* colour) {
  ASSERT_EQ(run(std::string("swaymsg -q output '*' bg '") + colour + "' solid_color"), 0);
}

struct Grabbed {
  int width = 0, height = 0;
  Pixel centre{}, corner{};
};

Grabbed grab(ScreenCapture& capture) {
  Grabbed out;
  const auto monitors = capture.monitors();
  capture.grab(monitors.front(), [&](const BgraView& view) {
    out.width = view.width;
    out.height = view.height;
    auto at = [&](int x, int y) {
      const std::uint8_t* p = view.data + static_cast<std::size_t>(y) * view.stride + static_cast<std::size_t>(x) * 4;
      return Pixel{p[0], p[1], p[2]};
    };
    out.centre = at(view.width / 2, view.height / 2);
    out.corner = at(view.width - 1, view.height - 1);
  });
  return out;
}

template <class Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

MonitorRect lab_size() {
  // WAYLAND_LAB_SIZE as lab.sh takes it ("1920x1080"), handed in by ctest.
  const char* size = std::getenv("LIVE_LAB_SIZE");
  MonitorRect rect;
  if (size && std::sscanf(size, "%dx%d", &rect.width, &rect.height) == 2) return rect;
  return {0, 0, 1920, 1080};
}

constexpr Pixel RED{0, 0, 255};
constexpr Pixel GREEN{0, 255, 0};

// The background as a capture shows it, waited for: a background set anew
// (by the test before) is drawn by a new swaybg, after a frame or two of
// sway's own grey.
bool shows(ScreenCapture& capture, const Pixel& colour) {
  return wait_for([&] { return grab(capture).corner == colour; }, std::chrono::seconds(5));
}

class ScreenCast : public ::testing::Test {
 protected:
  void SetUp() override {
    token_dir_ = std::filesystem::temp_directory_path() / ("screen-cast-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(token_dir_);
    live::platform::configure_screen_cast({(token_dir_ / "token").string(), wake_by_cursor});
  }
  void TearDown() override {
    if (changed_background_) set_background("#ff0000");
    live::platform::configure_screen_cast({});
    std::filesystem::remove_all(token_dir_);
  }
  void change_background(const char* colour) {
    changed_background_ = true;
    set_background(colour);
  }
  std::filesystem::path token_dir_;
  bool changed_background_ = false;
};

TEST_F(ScreenCast, ThisIsAWaylandSessionWithAPortal) {
  const auto session = live::platform::detect_desktop_session();
  EXPECT_TRUE(session.is_wayland()) << session.text();
  EXPECT_EQ(session.desktop, "sway");
  EXPECT_EQ(live::platform::describe_screen_capture().rfind("桌面门户 ScreenCast v", 0), 0u);
}

TEST_F(ScreenCast, OpensOnTheMonitorAndSeesTheBackground) {
  auto capture = live::platform::open_screen_capture();
  const auto monitors = capture->monitors();
  ASSERT_EQ(monitors.size(), 1u);
  const MonitorRect expected = lab_size();
  EXPECT_EQ(monitors[0], expected);
  // Opening waited for the first frame: a grab right away has pixels.
  const Grabbed first = grab(*capture);
  EXPECT_EQ(first.width, expected.width);
  EXPECT_EQ(first.height, expected.height);
  EXPECT_TRUE(shows(*capture, RED));
  capture->close();
  EXPECT_THROW(grab(*capture), CaptureError);
  capture->close();  // twice is fine
}

TEST_F(ScreenCast, AChangeComesAndAStillScreenKeepsTheLastFrame) {
  auto capture = live::platform::open_screen_capture();
  const MonitorRect area = capture->monitors().front();
  ASSERT_TRUE(shows(*capture, RED));
  change_background("#00ff00");
  // The new background arrives as one or more frames; the capture says so.
  ASSERT_TRUE(wait_for([&] { return capture->changed_since_grab(area) && grab(*capture).corner == GREEN; },
                       std::chrono::seconds(5)))
      << "the new background never reached the capture";
  // Frames still on their way drain; after that a still screen sends nothing
  // and the capture says nothing changed...
  ASSERT_TRUE(wait_for(
      [&] {
        grab(*capture);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return !capture->changed_since_grab(area);
      },
      std::chrono::seconds(5)));
  // ...while a grab still hands out the whole last picture.
  const Grabbed still = grab(*capture);
  EXPECT_EQ(still.corner, GREEN);
  EXPECT_EQ(still.centre.g, 255);
  EXPECT_EQ(still.width, area.width);
}

TEST_F(ScreenCast, KeepsThePermissionForTheNextStart) {
  const auto token_file = token_dir_ / "token";
  {
    auto capture = live::platform::open_screen_capture();
    capture->close();
  }
  ASSERT_TRUE(std::filesystem::exists(token_file)) << "no restore token was kept";
  struct stat st {};
  ASSERT_EQ(::stat(token_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string token;
  std::getline(std::ifstream(token_file), token);
  EXPECT_FALSE(token.empty());
  // A second start hands the token back and still gets the screen.
  auto again = live::platform::open_screen_capture();
  EXPECT_TRUE(shows(*again, RED));
}

TEST_F(ScreenCast, TwoCapturesAtOnceAreIndependent) {
  auto one = live::platform::open_screen_capture();
  auto two = live::platform::open_screen_capture();
  one->close();
  EXPECT_TRUE(shows(*two, RED));
  change_background("#00ff00");
  EXPECT_TRUE(shows(*two, GREEN));
}

}  // namespace
