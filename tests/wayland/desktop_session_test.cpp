// Which desktop session the program believes it runs in, and what capture it
// reports where the desktop offers none.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "platform/desktop_session.h"
#include "platform/screen_capture.h"

namespace {

using live::platform::DisplayProtocol;

struct Row {
  const char* what;
  std::map<std::string, std::string> env;
  DisplayProtocol protocol;
  bool xwayland;
  const char* text;
};

TEST(DesktopSession, IsReadFromTheEnvironment) {
  const Row rows[] = {
      {"plain X11", {{"DISPLAY", ":0"}}, DisplayProtocol::x11, false, "X11 (:0)"},
      {"X11 login", {{"XDG_SESSION_TYPE", "x11"}, {"DISPLAY", ":1"}, {"XDG_CURRENT_DESKTOP", "XFCE"}},
       DisplayProtocol::x11, false, "X11 (XFCE)"},
      {"GNOME on Wayland with XWayland",
       {{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"},
        {"XDG_CURRENT_DESKTOP", "GNOME"}},
       DisplayProtocol::wayland, true, "Wayland (GNOME), XWayland :0"},
      {"sway without XWayland", {{"WAYLAND_DISPLAY", "wayland-1"}, {"XDG_CURRENT_DESKTOP", "sway"}},
       DisplayProtocol::wayland, false, "Wayland (sway)"},
      {"session type says Wayland, socket name unset", {{"XDG_SESSION_TYPE", "wayland"}}, DisplayProtocol::wayland,
       false, "Wayland (wayland-0)"},
      // An X11 login that still carries a compositor's variable (a nested
      // compositor, a stale export) is an X11 session.
      {"X11 session type wins over a stray WAYLAND_DISPLAY",
       {{"XDG_SESSION_TYPE", "X11"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}}, DisplayProtocol::x11, false,
       "X11 (:0)"},
      {"tty session with only an X display", {{"XDG_SESSION_TYPE", "tty"}, {"DISPLAY", ":5"}}, DisplayProtocol::x11,
       false, "X11 (:5)"},
      {"nothing at all", {}, DisplayProtocol::none, false, "no display"},
  };
  for (const Row& row : rows) {
    const auto session = live::platform::detect_desktop_session(
        [&](const std::string& name) -> std::optional<std::string> {
          auto it = row.env.find(name);
          if (it == row.env.end()) return std::nullopt;
          return it->second;
        });
    EXPECT_EQ(session.protocol, row.protocol) << row.what;
    EXPECT_EQ(session.has_xwayland(), row.xwayland) << row.what;
    EXPECT_EQ(session.text(), row.text) << row.what;
  }
}

// Run on a private session bus that has no portal (and activates nothing):
// a Wayland session there gets the reason, never a capture of nothing.
TEST(NoPortal, CaptureSaysWhyItCannotStart) {
  if (!std::getenv("LIVE_TEST_BUS_WITHOUT_PORTAL")) GTEST_SKIP() << "needs the private bus its ctest entry provides";
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  ::setenv("WAYLAND_DISPLAY", "wayland-missing", 1);
  const std::string prefix = live::platform::CAPTURE_FAILED_PREFIX;
  try {
    live::platform::describe_screen_capture();
    ADD_FAILURE() << "a capture was described on a desktop without a portal";
  } catch (const live::platform::CaptureError& e) {
    EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
  }
  try {
    live::platform::open_screen_capture();
    ADD_FAILURE() << "a capture opened on a desktop without a portal";
  } catch (const live::platform::CaptureError& e) {
    EXPECT_EQ(std::string(e.what()), prefix + "桌面没有屏幕共享门户（xdg-desktop-portal ScreenCast）");
  }
}

}  // namespace
