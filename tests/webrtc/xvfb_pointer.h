#pragma once
// The pointer of a test's X server, as a desktop's programs change it: the
// cursor shown on the root window, where it is, the monitors. Thread: the
// test's.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <string>
#include <vector>

#include "platform/screen_capture.h"

namespace test_support {

// Two-colour cursors made the way toolkits make plain ones: `foreground`
// (0xRRGGBB) on the left half, `background` on the right, the bottom row
// transparent.
struct PointerShape {
  int width;
  int height;
  int hot_x;
  int hot_y;
  unsigned long foreground;
  unsigned long background;
};

// The test's own connection to the X server: what a desktop's programs do
// to the pointer (and to the monitors).
class PointerDesktop {
 public:
  explicit PointerDesktop(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    root_ = DefaultRootWindow(display_);
  }
  ~PointerDesktop() {
    for (Cursor c : cursors_) XFreeCursor(display_, c);
    XCloseDisplay(display_);
  }
  Cursor make(const PointerShape& shape) {
    const auto w = static_cast<unsigned>(shape.width), h = static_cast<unsigned>(shape.height);
    Pixmap source = XCreatePixmap(display_, root_, w, h, 1);
    Pixmap mask = XCreatePixmap(display_, root_, w, h, 1);
    GC gc = XCreateGC(display_, source, 0, nullptr);
    XSetForeground(display_, gc, 0);
    XFillRectangle(display_, source, gc, 0, 0, w, h);
    XFillRectangle(display_, mask, gc, 0, 0, w, h);
    XSetForeground(display_, gc, 1);
    XFillRectangle(display_, source, gc, 0, 0, w / 2, h);
    XFillRectangle(display_, mask, gc, 0, 0, w, h - 1);
    XColor fg = colour(shape.foreground), bg = colour(shape.background);
    Cursor cursor = XCreatePixmapCursor(display_, source, mask, &fg, &bg, static_cast<unsigned>(shape.hot_x),
                                        static_cast<unsigned>(shape.hot_y));
    XFreeGC(display_, gc);
    XFreePixmap(display_, source);
    XFreePixmap(display_, mask);
    cursors_.push_back(cursor);
    return cursor;
  }
  void show(Cursor cursor) {
    XDefineCursor(display_, root_, cursor);
    XSync(display_, False);
  }
  void warp(int x, int y) {
    XWarpPointer(display_, None, root_, 0, 0, 0, 0, x, y);
    XSync(display_, False);
  }
  // Two monitors side by side, the primary one on the right and lower down:
  // neither starts at the origin of the other.
  void two_monitors(const live::platform::MonitorRect& left, const live::platform::MonitorRect& primary) {
    add_monitor("LEFT", left, false);
    add_monitor("PRIMARY", primary, true);
    XSync(display_, False);
  }

 private:
  static XColor colour(unsigned long rgb) {
    XColor c{};
    c.red = static_cast<unsigned short>(((rgb >> 16) & 0xFF) * 257);
    c.green = static_cast<unsigned short>(((rgb >> 8) & 0xFF) * 257);
    c.blue = static_cast<unsigned short>((rgb & 0xFF) * 257);
    return c;
  }
  void add_monitor(const char* name, const live::platform::MonitorRect& rect, bool primary) {
    XRRMonitorInfo* info = XRRAllocateMonitor(display_, 0);
    info->name = XInternAtom(display_, name, False);
    info->x = rect.left;
    info->y = rect.top;
    info->width = rect.width;
    info->height = rect.height;
    info->mwidth = rect.width / 4;
    info->mheight = rect.height / 4;
    info->primary = primary;
    XRRSetMonitor(display_, root_, info);
    XRRFreeMonitors(info);
  }

  Display* display_;
  Window root_ = 0;
  std::vector<Cursor> cursors_;
};

}  // namespace test_support
