#pragma once
// The smallest system tray an X desktop can have: a window that owns the
// _NET_SYSTEM_TRAY_S0 selection, which is how programs learn that a tray
// exists. It embeds nothing; the tests only need the program to see a tray.
#include <X11/Xlib.h>

#include <string>

namespace desktop_test {

class TrayHost {
 public:
  explicit TrayHost(const std::string& display_name) {
    display_ = XOpenDisplay(display_name.c_str());
    if (!display_) return;
    const int screen = DefaultScreen(display_);
    window_ = XCreateSimpleWindow(display_, RootWindow(display_, screen), 0, 0, 1, 1, 0, 0, 0);
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    selection_ = XInternAtom(display_, name.c_str(), False);
    XSetSelectionOwner(display_, selection_, window_, CurrentTime);
    // Announce it, as trays do, for clients that started before us.
    XClientMessageEvent message{};
    message.type = ClientMessage;
    message.window = RootWindow(display_, screen);
    message.message_type = XInternAtom(display_, "MANAGER", False);
    message.format = 32;
    message.data.l[0] = CurrentTime;
    message.data.l[1] = static_cast<long>(selection_);
    message.data.l[2] = static_cast<long>(window_);
    XSendEvent(display_, RootWindow(display_, screen), False, StructureNotifyMask,
               reinterpret_cast<XEvent*>(&message));
    XSync(display_, False);
  }
  ~TrayHost() {
    if (!display_) return;
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  bool owns_tray() const { return display_ && XGetSelectionOwner(display_, selection_) == window_; }

 private:
  Display* display_ = nullptr;
  Window window_ = 0;
  Atom selection_ = 0;
};

// What the window manager does when the user clicks a window's close
// button: a WM_DELETE_WINDOW message to the window.
inline void request_close(const std::string& display_name, unsigned long window) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) return;
  XClientMessageEvent message{};
  message.type = ClientMessage;
  message.window = window;
  message.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  message.format = 32;
  message.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  message.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, reinterpret_cast<XEvent*>(&message));
  XSync(display, False);
  XCloseDisplay(display);
}

}  // namespace desktop_test
