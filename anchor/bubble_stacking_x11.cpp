// The bubble's stacking on X11 through Qt's Xlib display, and where it may
// go on the screens Qt knows.
#include <QGuiApplication>
#include <QRect>
#include <QScreen>
#include <QWidget>
#include <QtGui/qguiapplication_platform.h>
#include <algorithm>
#include <climits>
#include <vector>

#include "anchor/bubble_stacking.h"
#include "launcher/thread_rules.h"
// X headers last: their macros (None, Bool, Status) clash with Qt's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace live::anchor {
namespace {

Display* x11_display() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 ? x11->display() : nullptr;
}

// The first `max` items of a 32-bit property of `window` as unsigned longs.
std::vector<unsigned long> property_items(Display* display, Window window, const char* name, Atom type, long max) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> items;
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, max, False, type, &actual, &format,
                         &count, &after, &data) == Success &&
      data) {
    if (format == 32) {
      const auto* values = reinterpret_cast<const unsigned long*>(data);
      items.assign(values, values + count);
    }
    XFree(data);
  }
  return items;
}

}  // namespace

void keep_bubble_above(QWidget* window) {
  LIVE_EXPECT_UI_THREAD();
  window->raise();
  Display* display = x11_display();
  if (!display) return;
  const Window id = static_cast<Window>(window->winId());
  // Qt asks for "above" only while the window is unmapped; a window manager
  // that mapped it already takes the request as a client message (EWMH
  // _NET_WM_STATE: 1 = add, source 1 = an application).
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = id;
  event.xclient.message_type = XInternAtom(display, "_NET_WM_STATE", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = 1;
  event.xclient.data.l[1] = static_cast<long>(XInternAtom(display, "_NET_WM_STATE_ABOVE", False));
  event.xclient.data.l[2] = 0;
  event.xclient.data.l[3] = 1;
  XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XRaiseWindow(display, id);
  XFlush(display);
}

bool fullscreen_window_focused() {
  LIVE_EXPECT_UI_THREAD();
  Display* display = x11_display();
  if (!display) return false;
  const auto active = property_items(display, DefaultRootWindow(display), "_NET_ACTIVE_WINDOW", XA_WINDOW, 1);
  if (active.empty() || active.front() == 0) return false;
  const Atom fullscreen = XInternAtom(display, "_NET_WM_STATE_FULLSCREEN", False);
  for (unsigned long state : property_items(display, active.front(), "_NET_WM_STATE", XA_ATOM, 64)) {
    if (state == fullscreen) return true;
  }
  return false;
}

QPoint clamp_bubble(const QSize& size, QPoint place) {
  const QPoint centre = place + QPoint(size.width() / 2, size.height() / 2);
  QScreen* nearest = nullptr;
  long best = LONG_MAX;
  for (QScreen* screen : QGuiApplication::screens()) {
    const QRect area = screen->geometry();
    const long dx = std::max({0, area.left() - centre.x(), centre.x() - area.right()});
    const long dy = std::max({0, area.top() - centre.y(), centre.y() - area.bottom()});
    if (dx * dx + dy * dy < best) {
      best = dx * dx + dy * dy;
      nearest = screen;
    }
  }
  if (!nearest) return place;
  const QRect area = nearest->availableGeometry();
  // A window larger than the area keeps its top-left corner on it.
  const int x = std::max(area.left(), std::min(place.x(), area.left() + area.width() - size.width()));
  const int y = std::max(area.top(), std::min(place.y(), area.top() + area.height() - size.height()));
  return {x, y};
}

}  // namespace live::anchor
