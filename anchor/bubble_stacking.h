#pragma once
// Keeping the bubble in sight over other windows, full-screen ones above
// all (a game or a player the streamer runs full screen), where the window
// manager lets us: on X11 by its EWMH requests; elsewhere Qt's own raise.
//
// Thread: the UI thread (X requests go out on Qt's own display connection).
#include <QPoint>
#include <QSize>

class QWidget;

namespace live::anchor {

// Asks the window manager to keep `window` (shown) above other windows
// (_NET_WM_STATE_ABOVE) and raises it now. Harmless off X11.
void keep_bubble_above(QWidget* window);

// Whether the window that has the keyboard focus is full screen
// (_NET_ACTIVE_WINDOW with _NET_WM_STATE_FULLSCREEN): a window manager may
// keep such a window over every other, ours too, so the alert also goes out
// as a desktop notification. False off X11 and where nothing says so.
bool fullscreen_window_focused();

// A top-left corner for a window of `size` near `place` that keeps it whole
// on the available area (the panels left free) of the screen nearest to the
// window's centre.
QPoint clamp_bubble(const QSize& size, QPoint place);

}  // namespace live::anchor
