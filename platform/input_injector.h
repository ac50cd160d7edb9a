#pragma once
// Synthetic keyboard and mouse input on this desktop, for a remote viewer
// who controls the shared screen. One backend per system (X11/XTest here).
//
// Thread: any. One lock inside serializes the calls on the backend's own
// display connection.
//
// The vocabulary is X11's: button numbers and keysyms. Keysyms are a stable,
// documented numbering that covers every Unicode character (0x01000000 +
// code point) besides the named keys, so another backend can translate them.
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/screen_capture.h"

namespace live::platform {

struct InputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class InputInjector {
 public:
  virtual ~InputInjector() = default;

  // Moves the pointer to absolute screen pixels (the server clamps to the screen).
  virtual void move_to(int x, int y) = 0;

  // Presses or releases a pointer button: 1 left, 2 middle, 3 right, 4/5 wheel
  // up/down, 6/7 wheel left/right. Other numbers are ignored.
  virtual void button(int x11_button, bool down) = 0;

  // Presses or releases the key that types `keysym` on the current layout.
  // A keysym that needs Shift gets a Shift press around the key press when
  // Shift is not down already; a keysym the layout lacks is typed through a
  // spare keycode mapped to it for the rest of the injector's life. A release
  // lets go of exactly the keycode the press used; a release of a keysym this
  // injector does not hold down, or a keysym that cannot be typed at all, is
  // ignored.
  virtual void key(unsigned long keysym, bool down) = 0;

  // Types `keysyms` one after the other as text: each pressed and released
  // at once. Keys held through key() stay as they are, Shift included, and
  // do not change what comes out where the backend can help it (X11 types a
  // character on a spare keycode when no free key of the layout types it
  // with the modifiers held now). Default: key() press and release each.
  virtual void type_keysyms(const std::vector<unsigned long>& keysyms) {
    for (unsigned long keysym : keysyms) {
      key(keysym, true);
      key(keysym, false);
    }
  }

  // Sends everything queued and waits until the display has processed it.
  virtual void flush() = 0;

  // The monitor a shared screen shows (the primary one, else the first) in
  // the pixels move_to takes, when the backend knows its outputs (Wayland);
  // empty where the screen capture tells it (X11).
  virtual std::optional<MonitorRect> primary_monitor() { return std::nullopt; }

  // Moves the pointer one pixel and back. A Wayland compositor sends a
  // screen-cast frame only for damage, so a still screen gives a new capture
  // no first picture; the cursor is drawn into the frames, and this small
  // move makes that first frame come. A no-op where capture needs no help.
  virtual void nudge_pointer() {}
};

// Opens injection into this desktop: with an empty `display_name` on a
// Wayland session the compositor's virtual pointer and keyboard
// (open_wlroots_input_injector), else, where the compositor has none (GNOME,
// KDE), the desktop portal's remote control (open_portal_input_injector);
// otherwise XTest on `display_name` (empty: $DISPLAY). Throws InputError when
// none can be had; on Wayland its text names both backends' reasons.
std::shared_ptr<InputInjector> open_input_injector(const std::string& display_name = {});

// XTest on an X display. Throws InputError when the display cannot be opened
// or lacks the XTest extension. Closing (the last owner letting go) releases
// any key still held and gives the borrowed spare keycodes back.
std::shared_ptr<InputInjector> open_x11_input_injector(const std::string& display_name);

// The wlroots virtual-pointer and virtual-keyboard protocols on a Wayland
// compositor (sway, Hyprland, labwc, river...), `wayland_display` empty:
// $WAYLAND_DISPLAY. Throws InputError when the compositor cannot be reached
// or offers neither protocol. Closing releases any key and button still held.
std::shared_ptr<InputInjector> open_wlroots_input_injector(const std::string& wayland_display = {});

// How the desktop portal's remote control keeps its permission and reports.
// Process-wide, set once by the program before the injector opens.
struct PortalInputSettings {
  // Where the portal's restore token is kept between runs (written
  // owner-only); with it a restarted detector gets control without asking
  // the person at the screen again, where the desktop allows that. Empty:
  // not kept.
  std::string token_file;
  // Where the injector's few lines go: the session starting, being refused
  // or ended, input being dropped (each said once, never per event).
  // `problem` marks the lines that say input does not arrive. Called on the
  // injector's thread or the caller's, with the injector's lock held: it
  // must not call back into the injector. Empty: stderr.
  std::function<void(bool problem, const std::string& line)> log;
};
void configure_portal_input(PortalInputSettings settings);

// The pointer grid of the portal injector: its primary_monitor(). The monitor
// the portal shares is known only once the person at the screen has allowed
// the session, long after the viewer's pointer frame is fixed, so move_to
// takes positions on this fixed grid and scales them onto the shared
// monitor's size when the events go out.
inline constexpr MonitorRect PORTAL_INPUT_GRID{0, 0, 10000, 10000};

// Remote control through the desktop portal (org.freedesktop.portal.
// RemoteDesktop, GNOME and KDE on Wayland): pointer and keyboard, with one
// monitor shared through the same session so that absolute positions land.
// Returns at once after checking that the portal offers remote control of
// pointer and keyboard (throws InputError with the reason otherwise); the
// handshake, which may show the desktop's consent dialog, runs on the
// injector's own thread. Until the session has started, and after it was
// refused or the desktop ended it, events are dropped (one log line each
// time, not one per event). A refused or ended session is not asked for
// again while the injector lives: the person at the screen has answered, and
// asking again at a viewer's click would put a dialog in front of them at
// every click; a new start of the program asks again. Closing releases any
// key and button still held, then ends the portal session.
//
// Thread: any. Calls only queue the events (in order) to the injector's
// thread, which talks to the portal; flush() waits until the portal has
// taken everything queued before it, at most 5 s.
std::shared_ptr<InputInjector> open_portal_input_injector();

}  // namespace live::platform
