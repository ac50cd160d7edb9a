#pragma once
// Which kind of desktop session this process runs in, so that capture, input
// and the anchor's windows pick backends that can see and reach the screen.
// On a Wayland desktop, X11 capture sees only XWayland windows (often
// nothing) and XTest reaches only XWayland clients: streaming that would be a
// black or partial picture without a word.
//
// Thread: any (reads the environment only).
#include <functional>
#include <optional>
#include <string>

namespace live::platform {

enum class DisplayProtocol { x11, wayland, none };

struct DesktopSession {
  DisplayProtocol protocol = DisplayProtocol::none;
  std::string desktop;          // XDG_CURRENT_DESKTOP as given ("sway", "GNOME", "KDE"), may be empty
  std::string wayland_display;  // WAYLAND_DISPLAY; empty outside Wayland
  std::string x11_display;      // DISPLAY; under Wayland, XWayland's display when it runs
  bool operator==(const DesktopSession&) const = default;

  bool is_wayland() const { return protocol == DisplayProtocol::wayland; }
  // An X server on a Wayland desktop (XWayland): X11 windows can be shown and
  // placed there, but X11 capture and input do not reach native windows.
  bool has_xwayland() const { return is_wayland() && !x11_display.empty(); }
  // One line for logs and the detector's window: "Wayland (sway)", "X11 (:0)".
  std::string text() const;
};

using EnvironmentLookup = std::function<std::optional<std::string>(const std::string&)>;

// Wayland when XDG_SESSION_TYPE says so or, without it, when WAYLAND_DISPLAY
// is set; X11 when XDG_SESSION_TYPE is x11 or DISPLAY is set; otherwise none.
// A session type of "tty" or "unspecified" (ssh, a service) is decided by the
// display variables alone. `lookup` defaults to the process environment.
DesktopSession detect_desktop_session(const EnvironmentLookup& lookup = {});

}  // namespace live::platform
