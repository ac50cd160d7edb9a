// The pointer on X11: XFixes hands out the image the server shows (the
// pointer of whatever window it is over) with a serial per cursor object,
// and reports each change of it as an event; XQueryPointer tells where the
// pointer is.
//
// The position is asked for, not waited on: no X event reports every
// position. Core motion events stop at the first window some client selects
// them on, so the root hears of few of them, and XInput2's raw motion misses
// warps (XWarpPointer moves the pointer without a device event). One
// XQueryPointer is one small round trip on a local socket.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <memory>

#include "platform/cursor_source.h"
#include "platform/desktop_session.h"

namespace live::platform {
namespace {

struct DisplayClose {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayClose>;

struct XFreeDeleter {
  void operator()(void* data) const { XFree(data); }
};

// XFixes gives premultiplied ARGB, one pixel in each `unsigned long` (only
// its low 32 bits count; on 64-bit systems the rest may be anything). PNG
// and the browser want straight RGBA.
std::shared_ptr<CursorImage> convert(const XFixesCursorImage& from) {
  auto image = std::make_shared<CursorImage>();
  image->serial = from.cursor_serial;
  image->width = from.width;
  image->height = from.height;
  image->hot_x = from.xhot;
  image->hot_y = from.yhot;
  const std::size_t count = static_cast<std::size_t>(from.width) * from.height;
  image->rgba.resize(count * 4);
  for (std::size_t i = 0; i < count; ++i) {
    const auto argb = static_cast<std::uint32_t>(from.pixels[i] & 0xFFFFFFFFu);
    const unsigned a = argb >> 24;
    unsigned r = (argb >> 16) & 0xFF, g = (argb >> 8) & 0xFF, b = argb & 0xFF;
    if (a != 0 && a != 255) {
      r = std::min(255u, (r * 255 + a / 2) / a);
      g = std::min(255u, (g * 255 + a / 2) / a);
      b = std::min(255u, (b * 255 + a / 2) / a);
    }
    std::uint8_t* out = image->rgba.data() + i * 4;
    out[0] = static_cast<std::uint8_t>(r);
    out[1] = static_cast<std::uint8_t>(g);
    out[2] = static_cast<std::uint8_t>(b);
    out[3] = static_cast<std::uint8_t>(a);
  }
  return image;
}

// Thread: one at a time (the session loop); the display connection is its own.
class X11CursorSource final : public CursorSource {
 public:
  explicit X11CursorSource(const std::string& display_name)
      : display_(XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str())) {
    if (!display_) throw CursorError("cannot open the X display");
    int errors = 0;
    if (!XFixesQueryExtension(display_.get(), &event_base_, &errors)) {
      throw CursorError("the X server has no XFixes extension");
    }
    int major = 0, minor = 0;
    XFixesQueryVersion(display_.get(), &major, &minor);
    if (major < 2) throw CursorError("the X server's XFixes is older than 2.0 (no cursor image)");
    root_ = DefaultRootWindow(display_.get());
    // Every change of the image shown, whichever window caused it.
    XFixesSelectCursorInput(display_.get(), root_, XFixesDisplayCursorNotifyMask);
    XFlush(display_.get());
  }

  PointerState pointer(const MonitorRect& monitor) override {
    Window root = 0, child = 0;
    int root_x = 0, root_y = 0, window_x = 0, window_y = 0;
    unsigned mask = 0;
    const bool on_screen =
        XQueryPointer(display_.get(), root_, &root, &child, &root_x, &root_y, &window_x, &window_y, &mask) == True;
    // After the round trip: every change of the image the server made
    // before it answered has been reported by now.
    take_events();
    if (!image_ || image_changed_) fetch_image();
    PointerState state;
    state.serial = image_ ? image_->serial : 0;
    state.x = root_x - monitor.left;
    state.y = root_y - monitor.top;
    state.on_monitor = on_screen && state.x >= 0 && state.y >= 0 && state.x < monitor.width && state.y < monitor.height;
    return state;
  }

  std::shared_ptr<const CursorImage> image() override { return image_; }

 private:
  // Reads only what already arrived: never waits for the server.
  void take_events() {
    while (XEventsQueued(display_.get(), QueuedAfterReading) > 0) {
      XEvent event;
      XNextEvent(display_.get(), &event);
      if (event.type == event_base_ + XFixesCursorNotify) image_changed_ = true;
    }
  }

  void fetch_image() {
    // Cleared first: a change reported after this request is fetched next time.
    image_changed_ = false;
    std::unique_ptr<XFixesCursorImage, XFreeDeleter> raw(XFixesGetCursorImage(display_.get()));
    if (!raw) return;
    // The same cursor shown again (a window's pointer after another's) keeps
    // its serial: the image already held is still right.
    if (image_ && image_->serial == raw->cursor_serial) return;
    image_ = convert(*raw);
  }

  DisplayPtr display_;
  Window root_ = 0;
  int event_base_ = 0;
  bool image_changed_ = false;
  std::shared_ptr<const CursorImage> image_;
};

}  // namespace

std::shared_ptr<CursorSource> open_x11_cursor_source(const std::string& display_name) {
  return std::make_shared<X11CursorSource>(display_name);
}

std::shared_ptr<CursorSource> open_cursor_source() {
  // The portal's capture draws the pointer into the picture (cursor mode
  // "embedded"): a second one drawn by the viewer would be one too many.
  if (detect_desktop_session().is_wayland()) return nullptr;
  return open_x11_cursor_source();
}

}  // namespace live::platform
