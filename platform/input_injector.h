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
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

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
// (open_wlroots_input_injector), otherwise XTest on `display_name` (empty:
// $DISPLAY). Throws InputError when neither can be had.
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

}  // namespace live::platform
