/*
 * Classifies the session as Wayland, X11 or none from environment variables and renders the result
 * as one line. Detection reads each variable through a single lookup, so a caller's function
 * replaces the process environment completely.
 */
#include "platform/desktop_session.h"

#include <cstdlib>

namespace live::platform {
namespace {

std::optional<std::string> process_environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

std::string DesktopSession::text() const {
  std::string out;
  switch (protocol) {
    case DisplayProtocol::wayland:
      out = "Wayland";
      break;
    case DisplayProtocol::x11:
      out = "X11";
      break;
    case DisplayProtocol::none:
      return "no display";
  }
  // Without a desktop name the display name stands in: sway with DISPLAY=:0 gives "Wayland (sway),
  // XWayland :0", a nameless X11 session "X11 (:0)".
  std::string detail = desktop.empty() ? (is_wayland() ? wayland_display : x11_display) : desktop;
  if (!detail.empty()) out += " (" + detail + ")";
  if (has_xwayland()) out += ", XWayland " + x11_display;
  return out;
}

DesktopSession detect_desktop_session(const EnvironmentLookup& lookup) {
  // The conditional yields a temporary, which this reference keeps alive until the function
  // returns.
  const EnvironmentLookup& get = lookup ? lookup : EnvironmentLookup(process_environment);
  auto value = [&](const char* name) {
    auto v = get(name);
    return v ? *v : std::string();
  };
  DesktopSession session;
  session.desktop = value("XDG_CURRENT_DESKTOP");
  session.x11_display = value("DISPLAY");
  const std::string wayland = value("WAYLAND_DISPLAY");
  const std::string type = lower(value("XDG_SESSION_TYPE"));
  // An explicit "x11" beats a set WAYLAND_DISPLAY, while "tty" with WAYLAND_DISPLAY=wayland-1
  // still counts as Wayland.
  if (type == "wayland" || (type != "x11" && !wayland.empty())) {
    session.protocol = DisplayProtocol::wayland;
    // libwayland's own default when the variable is missing.
    session.wayland_display = wayland.empty() ? "wayland-0" : wayland;
  } else if (type == "x11" || !session.x11_display.empty()) {
    session.protocol = DisplayProtocol::x11;
  }
  return session;
}

}  // namespace live::platform
